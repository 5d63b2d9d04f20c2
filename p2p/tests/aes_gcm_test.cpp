/*
 * Checks AES-128-GCM sealing and opening, and the single-block AES used for QUIC header
 * protection, on each processor path that can run here. Known answers come from three sources: the
 * QUIC standard's sample packet, published GCM cases, and GnuTLS for lengths those do not reach.
 * The helpers turn hex or a generated pattern into byte vectors and return ciphertext and tag as
 * one buffer, so results compare directly. The tests then go the other way: sealed bytes must open
 * to the same plaintext, and altered ones must be refused with the output zeroed.
 */
#include "p2p/aes_gcm.hpp"

#include <gnutls/crypto.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/encoding.hpp"

namespace quorvel::p2p {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes hex(std::string_view text) { return crypto::from_hex(text).value(); }

// The span borrows the vector's memory and its length is fixed by the type, not checked here: `b`
// must hold at least 16 bytes and outlive the span.
std::span<const std::uint8_t, 16> key16(const Bytes& b) { return std::span<const std::uint8_t, 16>(b.data(), 16); }

// The paths this processor runs; the wide one is skipped where it cannot.
std::vector<AesPath> paths() {
  std::vector<AesPath> out;
  for (AesPath p : {AesPath::baseline, AesPath::wide})
    if (aes_path_available(p)) out.push_back(p);
  return out;
}

const char* name(AesPath p) { return p == AesPath::wide ? "wide" : "baseline"; }

// Returns the ciphertext with the tag right behind it, so 1162 bytes of plaintext give 1178. The
// nonce is passed without a length, so it must have the full 12 bytes. For an empty plaintext or
// AAD, data() may be null and only the zero length counts.
Bytes seal(const AesGcm128& aead, const Bytes& plaintext, const Bytes& nonce, const Bytes& aad) {
  Bytes out(plaintext.size() + AesGcm128::tag_bytes);
  aead.seal(out.data(), plaintext.data(), plaintext.size(), nonce.data(), aad.data(), aad.size());
  return out;
}

// The TLS library's AES-128-GCM, the reference for lengths no vector covers.
Bytes reference_seal(const Bytes& key, const Bytes& plaintext, const Bytes& nonce, const Bytes& aad) {
  // The datum's pointer is not const, hence the cast; the key is only read.
  gnutls_datum_t k{const_cast<std::uint8_t*>(key.data()), 16};
  gnutls_aead_cipher_hd_t hd = nullptr;
  // EXPECT rather than ASSERT, since a fatal assertion can only be used in a function that returns
  // void.
  EXPECT_EQ(gnutls_aead_cipher_init(&hd, GNUTLS_CIPHER_AES_128_GCM, &k), 0);
  Bytes out(plaintext.size() + 16);
  // In and out: the room in the buffer before the call, the bytes written after it.
  std::size_t out_len = out.size();
  EXPECT_EQ(gnutls_aead_cipher_encrypt(hd, nonce.data(), nonce.size(), aad.data(), aad.size(), 16, plaintext.data(),
                                       plaintext.size(), out.data(), &out_len),
            0);
  gnutls_aead_cipher_deinit(hd);
  return out;
}

// 31 * i alone repeats every 256 bytes, so swapped or repeated stretches of text could go
// unnoticed. The i >> 5 term shifts each such stretch: with seed 7, byte 0 is 7 and byte 256 is
// 15.
Bytes pattern(std::size_t len, std::uint8_t seed) {
  Bytes out(len);
  for (std::size_t i = 0; i < len; ++i) out[i] = static_cast<std::uint8_t>(seed + 31 * i + (i >> 5));
  return out;
}

// RFC 9001, Appendix A.2: the client's first Initial packet, protected with
// the keys of A.1.
const char* const rfc9001_protected_packet =
    "c000000001088394c8f03e5157080000449e7b9aec34d1b1c98dd7689fb8ec11d242b123dc9bd8bab936b47d92ec356c"
    "0bab7df5976d27cd449f63300099f3991c260ec4c60d17b31f8429157bb35a1282a643a8d2262cad67500cadb8e7378c"
    "8eb7539ec4d4905fed1bee1fc8aafba17c750e2c7ace01e6005f80fcb7df621230c83711b39343fa028cea7f7fb5ff89"
    "eac2308249a02252155e2347b63d58c5457afd84d05dfffdb20392844ae812154682e9cf012f9021a6f0be17ddd0c208"
    "4dce25ff9b06cde535d0f920a2db1bf362c23e596d11a4f5a6cf3948838a3aec4e15daf8500a6ef69ec4e3feb6b1d98e"
    "610ac8b7ec3faf6ad760b7bad1db4ba3485e8a94dc250ae3fdb41ed15fb6a8e5eba0fc3dd60bc8e30c5c4287e53805db"
    "059ae0648db2f64264ed5e39be2e20d82df566da8dd5998ccabdae053060ae6c7b4378e846d29f37ed7b4ea9ec5d82e7"
    "961b7f25a9323851f681d582363aa5f89937f5a67258bf63ad6f1a0b1d96dbd4faddfcefc5266ba6611722395c906556"
    "be52afe3f565636ad1b17d508b73d8743eeb524be22b3dcbc2c7468d54119c7468449a13d8e3b95811a198f3491de3e7"
    "fe942b330407abf82a4ed7c1b311663ac69890f4157015853d91e923037c227a33cdd5ec281ca3f79c44546b9d90ca00"
    "f064c99e3dd97911d39fe9c5d0b23a229a234cb36186c4819e8b9c5927726632291d6a418211cc2962e20fe47feb3edf"
    "330f2c603a9d48c0fcb5699dbfe5896425c5bac4aee82e57a85aaf4e2513e4f05796b07ba2ee47d80506f8d2c25e50fd"
    "14de71e6c418559302f939b0e1abd576f279c4b2e0feb85c1f28ff18f58891ffef132eef2fa09346aee33c28eb130ff2"
    "8f5b766953334113211996d20011a198e3fc433f9f2541010ae17c1bf202580f6047472fb36857fe843b19f5984009dd"
    "c324044e847a4f4a0ab34f719595de37252d6235365e9b84392b061085349d73203a4a13e96f5432ec0fd4a1ee65accd"
    "d5e3904df54c1da510b0ff20dcc0c77fcb2c0e0eb605cb0504db87632cf3d8b4dae6e705769d1de354270123cb11450e"
    "fc60ac47683d7b8d0f811365565fd98c4c8eb936bcab8d069fc33bd801b03adea2e1fbc5aa463d08ca19896d2bf59a07"
    "1b851e6c239052172f296bfb5e72404790a2181014f3b94a4e97d117b438130368cc39dbb2d198065ae3986547926cd2"
    "162f40a29f0c3c8745c0f50fba3852e566d44575c29d39a03f0cda721984b6f440591f355e12d439ff150aab7613499d"
    "bd49adabc8676eef023b15b65bfc5ca06948109f23f350db82123535eb8a7433bdabcb909271a6ecbcb58b936a88cd4e"
    "8f2e6ff5800175f113253d8fa9ca8885c2f552e657dc603f252e1a8e308f76f0be79e2fb8f5d5fbbe2e30ecadd220723"
    "c8c0aea8078cdfcb3868263ff8f0940054da48781893a7e49ad5aff4af300cd804a6b6279ab3ff3afb64491c85194aab"
    "760d58a606654f9f4400e8b38591356fbf6425aca26dc85244259ff2b19c41b9f96f3ca9ec1dde434da7d2d392b905dd"
    "f3d1f9af93d1af5950bd493f5aa731b4056df31bd267b6b90a079831aaf579be0a39013137aac6d404f518cfd4684064"
    "7e78bfe706ca4cf5e9c5453e9f7cfd2b8b4c8d169a44e55c88d4a9a7f9474241e221af44860018ab0856972e194cd934";

TEST(AesGcm, client_initial_of_rfc9001_protects_to_the_published_bytes) {
  const Bytes key = hex("1f369613dd76d5467730efcbe3b1a22d");
  const Bytes iv = hex("fa044b2f42a3fd3b46fb255c");
  const Bytes hp = hex("9f50449e04a0e810283a1e9933adedd2");
  // The header before protection: 18 bytes up to the packet number, then the number itself in 4
  // bytes (00000002), 22 in all. The length field 449e stands for 1182, which is 4 + 1162 + 16.
  const Bytes header = hex("c300000001088394c8f03e5157080000449e00000002");
  Bytes payload =
      hex("060040f1010000ed0303ebf8fa56f12939b9584a3896472ec40bb863cfd3e86804fe3a47f06a2b69484c00000413011302010000c000"
          "000010000e00000b6578616d706c652e636f6dff01000100000a00080006001d0017001800100007000504616c706e000500050100"
          "000000003300260024001d00209370b2c9caa47fbabaf4559fedba753de171fa71f50f1ce15d43e994ec74d748002b000302030400"
          "0d0010000e0403050306030203080408050806002d00020101001c00024001003900320408ffffffffffffffff05048000ffff0704"
          "8000ffff0801100104800075300901100f088394c8f03e51570806048000ffff");
  // The frame above is 245 bytes (a 4-byte head and 241 of data); 917 zero bytes, QUIC's PADDING
  // frames, fill the rest.
  payload.resize(1162, 0);
  const Bytes expected = hex(rfc9001_protected_packet);
  // 22 header bytes, 1162 of payload and 16 of tag. Fatal, because the code below takes pointers
  // at offset 22 and subtracts 22 from the size.
  ASSERT_EQ(expected.size(), 1200u);
  Bytes nonce = iv;
  // QUIC's nonce is the IV XORed with the packet number, aligned to the right: the last byte 5c
  // becomes 5e.
  nonce[11] ^= 2;  // packet number 2

  for (AesPath path : paths()) {
    SCOPED_TRACE(name(path));
    AesGcm128 aead(key16(key), path);
    // The AAD is the header before its protection, so sealing has to come before the masking
    // below.
    const Bytes body = seal(aead, payload, nonce, header);
    EXPECT_EQ(crypto::to_hex(body), crypto::to_hex({expected.data() + 22, expected.size() - 22}));

    // Header protection: the mask is AES of the 16 bytes 4 past the start
    // of the packet number; it hides the low 4 bits of the first byte and
    // the 4 packet-number bytes.
    std::uint8_t mask[16];
    // The packet number starts at 18, so the sample starts at 22, which is the first byte of the
    // sealed body.
    Aes128Block(key16(hp), path).encrypt(mask, body.data());
    EXPECT_EQ(crypto::to_hex({mask, 5}), "437b9aec36");
    Bytes protected_header = header;
    // Here c3 ^ (43 & 0f) gives c0, and the number 00000002 ^ 7b9aec36 gives 7b9aec34, as in the
    // published packet.
    protected_header[0] ^= mask[0] & 0x0f;
    for (int i = 0; i < 4; ++i) protected_header[18 + i] ^= mask[1 + i];
    EXPECT_EQ(crypto::to_hex(protected_header), crypto::to_hex({expected.data(), 22}));

    // And the receiver's side, in place.
    Bytes in_place(expected.begin() + 22, expected.end());
    ASSERT_TRUE(
        aead.open(in_place.data(), in_place.data(), in_place.size(), nonce.data(), header.data(), header.size()));
    // open takes the length with the tag but yields only the text; the last 16 bytes are cut off
    // before comparing.
    in_place.resize(payload.size());
    EXPECT_EQ(in_place, payload);
  }
}

TEST(AesGcm, published_gcm_cases) {
  // All fields are hex text; `sealed` is the ciphertext followed by the 16-byte tag.
  struct Case {
    const char *key, *nonce, *plaintext, *aad, *sealed;
  };
  // The last two cases share key and nonce, and the fourth's plaintext is the third's without its
  // last 4 bytes. Their first 60 ciphertext bytes therefore agree, while the tags differ. The
  // fourth has a partial last block (60 = 3 * 16 + 12) and a 20-byte AAD.
  const Case cases[] = {
      {"00000000000000000000000000000000", "000000000000000000000000", "", "", "58e2fccefa7e3061367f1d57a4e7455a"},
      {"00000000000000000000000000000000", "000000000000000000000000", "00000000000000000000000000000000", "",
       "0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf"},
      {"feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
       "57ba637b391aafd255",
       "",
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac"
       "973d58e091473f59854d5c2af327cd64a62cf35abd2ba6fab4"},
      {"feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
       "57ba637b39",
       "feedfacedeadbeeffeedfacedeadbeefabaddad2",
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac"
       "973d58e0915bc94fbc3221a5db94fae95ae7121a47"},
  };
  for (AesPath path : paths()) {
    for (const auto& c : cases) {
      // The expected text labels the failing case, as it differs in each.
      SCOPED_TRACE(std::string(name(path)) + " " + c.sealed);
      const Bytes key = hex(c.key), nonce = hex(c.nonce), plaintext = hex(c.plaintext), aad = hex(c.aad);
      AesGcm128 aead(key16(key), path);
      EXPECT_EQ(crypto::to_hex(seal(aead, plaintext, nonce, aad)), c.sealed);
    }
  }
}

// Every length up to 600 (each block, group and pair of groups edge, and
// every length of a message's rest), QUIC's packet sizes, a long text and
// one whose block counter carries past its lowest byte, with AAD of QUIC's
// header sizes and beyond a group, against the TLS library; then opened
// back, in place and apart (at an odd address).
TEST(AesGcm, matches_the_tls_library_across_lengths_and_opens_what_it_seals) {
  std::vector<std::size_t> lengths;
  for (std::size_t len = 0; len <= 600; ++len) lengths.push_back(len);
  // With a 12-byte nonce the text's block counter starts at 2, so its low byte wraps at block 254,
  // byte 4064. 4100 goes past that and ends in a partial block.
  for (std::size_t len : {1232, 1252, 1280, 1300, 1350, 1400, 1452, 2000, 4100}) lengths.push_back(len);
  const std::size_t aad_lengths[] = {0, 1, 16, 21, 30, 200};
  const Bytes key = hex("0f1e2d3c4b5a69788796a5b4c3d2e1f0");
  const Bytes nonce = hex("a1a2a3a4a5a6a7a8a9aaabac");
  for (AesPath path : paths()) {
    // One object serves all lengths, so state left behind by one message would show in the next.
    // The fixed nonce keeps results repeatable; real traffic must never repeat one under the same
    // key.
    AesGcm128 aead(key16(key), path);
    for (std::size_t len : lengths) {
      for (std::size_t aad_len : aad_lengths) {
        SCOPED_TRACE(std::string(name(path)) + " length " + std::to_string(len) + " aad " + std::to_string(aad_len));
        const Bytes plaintext = pattern(len, 7), aad = pattern(aad_len, 90);
        const Bytes sealed = seal(aead, plaintext, nonce, aad);
        // Fatal, so that the first mismatch ends the test instead of being reported for thousands
        // of combinations.
        ASSERT_EQ(sealed, reference_seal(key, plaintext, nonce, aad));

        Bytes in_place = plaintext;
        // Room for the tag, which seal writes behind the text.
        in_place.resize(len + 16);
        aead.seal(in_place.data(), in_place.data(), len, nonce.data(), aad.data(), aad.size());
        ASSERT_EQ(in_place, sealed);
        ASSERT_TRUE(aead.open(in_place.data(), in_place.data(), in_place.size(), nonce.data(), aad.data(), aad_len));
        in_place.resize(len);
        ASSERT_EQ(in_place, plaintext);

        // The spare first byte puts the output at an odd address, so a path that assumes aligned
        // output would fail.
        Bytes apart(len + 1);
        ASSERT_TRUE(aead.open(apart.data() + 1, sealed.data(), sealed.size(), nonce.data(), aad.data(), aad_len));
        ASSERT_EQ(Bytes(apart.begin() + 1, apart.end()), plaintext);
      }
    }
  }
}

// A change to any part the tag covers is refused, and what was written is
// cleared.
TEST(AesGcm, tampered_text_tag_aad_or_nonce_refused) {
  const Bytes key = hex("00112233445566778899aabbccddeeff");
  const Bytes nonce = hex("000000000000000000000007");
  const Bytes aad = pattern(21, 3);
  for (AesPath path : paths()) {
    AesGcm128 aead(key16(key), path);
    for (std::size_t len : {0, 1, 15, 127, 128, 200, 255, 256, 383, 1280, 1300, 1452}) {
      const Bytes sealed = seal(aead, pattern(len, 1), nonce, aad);
      // One alteration per entry, as an index into each input; `none` leaves that input alone.
      struct Change {
        const char* what;
        std::size_t text_byte;  // flipped in the sealed bytes (npos: none)
        std::size_t aad_byte;
        std::size_t nonce_byte;
      };
      const std::size_t none = std::string::npos;
      const Change changes[] = {
          {"first text byte", len ? 0 : none, none, none},
          {"last text byte", len ? len - 1 : none, none, none},
          {"tag's first byte", len, none, none},
          {"tag's last byte", len + 15, none, none},
          {"aad", none, 20, none},
          {"nonce", none, none, 11},
      };
      for (const auto& c : changes) {
        // Empty text has no byte to flip. Without this skip the unchanged message would open and
        // fail the test.
        if (c.text_byte == none && c.aad_byte == none && c.nonce_byte == none) continue;
        SCOPED_TRACE(std::string(name(path)) + " length " + std::to_string(len) + ": " + c.what);
        Bytes s = sealed, a = aad, n = nonce;
        if (c.text_byte != none) s[c.text_byte] ^= 0x01;
        if (c.aad_byte != none) a[c.aad_byte] ^= 0x80;
        if (c.nonce_byte != none) n[c.nonce_byte] ^= 0x10;
        // Filled with a nonzero value so that zeros afterwards prove that open cleared the buffer,
        // not that it left it untouched.
        Bytes out(len, 0xee);
        EXPECT_FALSE(aead.open(out.data(), s.data(), s.size(), n.data(), a.data(), a.size()));
        EXPECT_EQ(out, Bytes(len, 0));
      }
      std::uint8_t out[16];
      // 15 - 16 would wrap to a huge size_t, so open must reject such input before working out a
      // text length.
      EXPECT_FALSE(aead.open(out, sealed.data(), 15, nonce.data(), aad.data(), aad.size())) << "shorter than a tag";
    }
  }
}

}  // namespace
}  // namespace quorvel::p2p
