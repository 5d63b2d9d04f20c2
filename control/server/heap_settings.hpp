#pragma once
// How the control server's process asks the C library's allocator to keep
// its memory. With thousands of devices the server's threads allocate and
// free buffers for every packet, handshake and answer; left alone, each
// thread's heap grows a page or two at a time (one mprotect call each, some
// thousands per thread through a burst of joins) and gives its top back as
// soon as a little of it is free, so that the next burst faults it in again.

namespace quorvel::server {

// Sets the allocator's settings for a long-running server; call once, as
// the server starts. A heap is made writable whole when it is made,
// memory at a heap's top is kept until far more than a burst's worth is
// free, and blocks of up to 32 MiB come from the heaps rather than from a
// mapping of their own each. Only addresses are reserved: the memory a
// process uses (its resident pages) is what it touches, as before.
void use_server_heap_settings();

}  // namespace quorvel::server
