#pragma once
// The permission bits a new file of this process gets: 0666 less the
// process's umask, as open(2) would give it. Files that arrive from
// elsewhere (an upload, a download) are made private first and given their
// bits once they are whole.

#include <sys/types.h>

namespace quorvel {

// The process's umask, read from the kernel's status of the process and
// never set to be read (setting it races every file another thread
// creates); 022 when the status cannot be read.
mode_t file_mode_mask();

mode_t new_file_mode();

}  // namespace quorvel
