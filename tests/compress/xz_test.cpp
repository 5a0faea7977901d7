// LZMA, LZMA2 and .xz decoding against files the system xz writes: checks,
// blocks, concatenated streams, .lzma with and without a declared size, the
// LZMA2 chunk kinds, the limits, corrupt and cut input, and the chunk entry
// with its dictionary carried between separate output buffers.
#include <string.h>

#include <string>
#include <vector>

#include "compress/lzma.h"
#include "oneshot_util.h"
#include "runtime/crypto/checksum.h"

namespace {

using oneshot_util::peer;
using oneshot_util::run;
using oneshot_util::u8;
using oneshot_util::words_text;

int unxz(const std::string &in, std::string *out = nullptr) { return run(morvek_xz_uncompress, in, out); }
int unlzma(const std::string &in, std::string *out = nullptr) { return run(morvek_lzma_alone_uncompress, in, out); }

void put_le32(std::string &s, size_t at, uint32_t v) {
  for (int k = 0; k < 4; k++) s[at + k] = static_cast<char>(v >> (8 * k));
}

// Rewrites the stream flags of an .xz file (header and footer, with CRCs).
std::string with_check_type(std::string xz, uint8_t type) {
  xz[7] = static_cast<char>(type);
  put_le32(xz, 8, morvek_crc32(0xFFFFFFFFu, xz.data() + 6, 2));
  size_t f = xz.size() - 12;
  xz[f + 9] = static_cast<char>(type);
  put_le32(xz, f, morvek_crc32(0xFFFFFFFFu, xz.data() + f + 4, 6));
  return xz;
}

class XzPeer : public ::testing::Test {
 protected:
  void SetUp() override { MORVEK_NEED_PEER("xz"); }
  static const std::string &text() {
    static const std::string s = words_text(20u << 20, 7);
    return s;
  }
};

TEST_F(XzPeer, DecodesWhatXzWrites) {
  const std::string small = words_text(1 << 20, 3);
  const std::string random = testkit::pseudo_random_bytes(3u << 20, 5);
  struct Case {
    const char *name;
    const std::string *data;
    const char *args;
  } cases[] = {
      {"20 MB text", &text(), "-T1"},
      {"3 MB random", &random, ""},
      {"several blocks", &small, "-T4 --block-size=100KiB"},
      {"check none", &small, "--check=none"},
      {"check crc32", &small, "--check=crc32"},
      {"check crc64", &small, "--check=crc64"},
      {"check sha256", &small, "--check=sha256"},
      {"lc=4 lp=0 pb=0", &small, "--lzma2=preset=6,lc=4,lp=0,pb=0"},
      {"lc=0 lp=4", &small, "--lzma2=preset=1,lc=0,lp=4"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string xz = peer(std::string("xz -c ") + c.args, *c.data);
    std::string out;
    ASSERT_EQ(unxz(xz, &out), 0);
    EXPECT_TRUE(out == *c.data);
  }
}

TEST_F(XzPeer, EmptyInputAndManyBlocks) {
  std::string out = "x";
  EXPECT_EQ(unxz(peer("xz -c", ""), &out), 0);  // an index of no records
  EXPECT_EQ(out, "");
  // Over 1023 blocks: the record count is bounded only by the index.
  const std::string data = words_text(1200 * 1024, 9);
  std::string xz = peer("xz -c -T2 --block-size=1KiB", data);
  ASSERT_EQ(unxz(xz, &out), 0);
  EXPECT_TRUE(out == data);
}

TEST_F(XzPeer, HundredMegabytesOfZerosFromATinyFile) {
  // The index claims far more than 256 x the input: the one-shot grows.
  std::string xz = peer("head -c 104857600 /dev/zero | xz -c", "");
  EXPECT_LT(xz.size(), 1u << 20);
  std::string out;
  ASSERT_EQ(unxz(xz, &out), 0);
  ASSERT_EQ(out.size(), 104857600u);
  EXPECT_EQ(out.find_first_not_of('\0'), std::string::npos);
}

TEST_F(XzPeer, ConcatenatedStreamsAndPadding) {
  const std::string a = words_text(300000, 1), b = testkit::pseudo_random_bytes(70000, 2);
  const std::string xa = peer("xz -c", a), xb = peer("xz -c --check=sha256", b);
  std::string out;
  ASSERT_EQ(unxz(xa + xb, &out), 0);
  EXPECT_TRUE(out == a + b);
  ASSERT_EQ(unxz(xa + std::string(4, '\0') + xb + std::string(8, '\0'), &out), 0);
  EXPECT_TRUE(out == a + b);
  EXPECT_EQ(unxz(xa + std::string(3, '\0')), MORVEK_ERR_XZ_DATA);  // padding comes in fours
  EXPECT_EQ(unxz(xa + "junk"), MORVEK_ERR_XZ_DATA);
  EXPECT_EQ(unxz(xa + std::string(4, '\0') + "\xFD" "7zXZ"), MORVEK_ERR_XZ_DATA);
}

TEST_F(XzPeer, LzmaAloneWithAndWithoutDeclaredSize) {
  const std::string data = words_text(3u << 20, 4);
  for (const char *src : {"text", "zeros"}) {
    SCOPED_TRACE(src);
    std::string in = strcmp(src, "text") == 0 ? data : std::string(10u << 20, '\0');
    std::string lz = peer("xz --format=lzma -c", in);
    // The system writes an unknown size and an end marker.
    ASSERT_EQ(lz.substr(5, 8), std::string(8, '\xFF'));
    std::string out;
    ASSERT_EQ(unlzma(lz, &out), 0);
    EXPECT_TRUE(out == in);
    // The same stream with its size declared: the marker may follow it.
    std::string sized = lz;
    for (int k = 0; k < 8; k++) sized[5 + k] = static_cast<char>(static_cast<uint64_t>(in.size()) >> (8 * k));
    ASSERT_EQ(unlzma(sized, &out), 0);
    EXPECT_TRUE(out == in);
    // A declared size that disagrees with the data.
    for (uint64_t wrong : {static_cast<uint64_t>(in.size() - 1), static_cast<uint64_t>(in.size() + 1)}) {
      for (int k = 0; k < 8; k++) sized[5 + k] = static_cast<char>(wrong >> (8 * k));
      EXPECT_NE(unlzma(sized), 0) << wrong;
    }
    // Cut before the marker, and bytes after it.
    EXPECT_NE(unlzma(lz.substr(0, lz.size() - 6)), 0);
    EXPECT_EQ(unlzma(lz + "tail"), MORVEK_ERR_LZMA_DATA);
  }
}

TEST_F(XzPeer, RawLzmaOfAKnownSize) {
  // What ZIP and 7z do: properties from their own header, then exactly the
  // size they record.
  const std::string data = words_text(700000, 13);
  std::string lz = peer("xz --format=lzma -c", data);
  morvek_lzma_props_t props{};
  ASSERT_EQ(morvek_lzma_props_decode(&props, u8(lz)), 0);
  morvek_arena_ptr a(morvek_arena_new(0));
  morvek_lzma_decoder_t *d = nullptr;
  ASSERT_EQ(morvek_lzma_decoder_new(a.get(), &props, &d), 0);
  std::vector<uint8_t> out(data.size());
  uint64_t n = 0, used = 0;
  ASSERT_EQ(morvek_lzma_decode(d, u8(lz) + 13, lz.size() - 13, out.data(), out.size(), &n, &used, 1), 0);
  EXPECT_EQ(n, data.size());
  EXPECT_LT(used, lz.size() - 13);  // the end marker is left unread
  EXPECT_EQ(memcmp(out.data(), data.data(), data.size()), 0);
  // A shorter size gives that many bytes, or -105 where it cuts a match;
  // a longer one meets the marker.
  int full = 0, fits = 0;
  for (uint64_t cut = 1000; cut < 1100; cut++) {
    int rc = morvek_lzma_decode(d, u8(lz) + 13, lz.size() - 13, out.data(), cut, &n, &used, 1);
    ASSERT_TRUE(rc == 0 || rc == MORVEK_CODEC_ENOBUFS) << rc;
    if (rc == 0) {
      fits++;
      EXPECT_EQ(memcmp(out.data(), data.data(), cut), 0);
    } else {
      full++;
    }
  }
  EXPECT_GT(fits, 0);
  EXPECT_GT(full, 0);
  std::vector<uint8_t> more(data.size() + 10);
  EXPECT_EQ(morvek_lzma_decode(d, u8(lz) + 13, lz.size() - 13, more.data(), more.size(), &n, &used, 1),
            MORVEK_ERR_LZMA_DICT);
  EXPECT_EQ(morvek_lzma_decode(d, u8(lz) + 13, 4, out.data(), out.size(), &n, &used, 1), MORVEK_ERR_LZMA_DATA);
}

TEST_F(XzPeer, Limits) {
  const std::string data = words_text(200000, 6);
  EXPECT_EQ(unxz(peer("xz -c --lzma2=dict=128MiB", data)), MORVEK_ERR_LZMA_PROPS);
  std::string xz = peer("xz -c --check=none", data);
  ASSERT_EQ(unxz(xz), 0);
  EXPECT_EQ(unxz(with_check_type(xz, 2)), MORVEK_ERR_XZ_DATA);
  std::string bad_index = xz;
  bad_index[bad_index.size() - 13] ^= 1;  // last byte of the index CRC
  EXPECT_EQ(unxz(bad_index), MORVEK_ERR_XZ_CRC);

  std::string lz = peer("xz --format=lzma -c", data);
  std::string props = lz;
  props[0] = 4 + 9 * 1;  // lc = 4, lp = 1
  EXPECT_EQ(unlzma(props), MORVEK_ERR_LZMA_PROPS);
  std::string small_dict = lz;
  put_le32(small_dict, 1, 2048);
  EXPECT_EQ(unlzma(small_dict), MORVEK_ERR_LZMA_PROPS);
  EXPECT_EQ(unlzma(lz.substr(0, 12)), MORVEK_ERR_LZMA_DATA);
}

TEST_F(XzPeer, CutAndCorruptInputFails) {
  const std::string data = words_text(400000, 8) + testkit::pseudo_random_bytes(100000, 8);
  const std::string xz = peer("xz -c --check=crc32", data);
  // The loops below index up to size - 12: a failed peer run must stop here.
  ASSERT_GT(xz.size(), 64u);
  for (size_t cut : {size_t(0), size_t(5), size_t(12), size_t(40), xz.size() / 2, xz.size() - 13, xz.size() - 1}) {
    int rc = unxz(xz.substr(0, cut));
    EXPECT_TRUE(rc == MORVEK_ERR_XZ_DATA || rc == MORVEK_ERR_LZMA_DATA || rc == MORVEK_ERR_LZMA_DICT) << cut << " " << rc;
  }
  // A flipped byte anywhere in the data is caught by something.
  for (size_t at = 30; at < xz.size() - 12; at += xz.size() / 37) {
    std::string bad = xz;
    bad[at] ^= 0x10;
    EXPECT_NE(unxz(bad), 0) << at;
  }
  // Inside an uncompressed chunk only the check can see it.
  const std::string random = testkit::pseudo_random_bytes(100000, 3);
  std::string stored = peer("xz -c --check=crc32", random);
  ASSERT_FALSE(stored.empty());
  stored[stored.size() / 2] ^= 0x01;
  EXPECT_EQ(unxz(stored), MORVEK_ERR_XZ_CRC);
  std::string stored64 = peer("xz -c --check=crc64", random);
  stored64[stored64.size() / 2] ^= 0x01;
  EXPECT_EQ(unxz(stored64), MORVEK_ERR_XZ_CRC);
}

TEST_F(XzPeer, DecodeIntoACallerBuffer) {
  const std::string data = words_text(500000, 2);
  const std::string xz = peer("xz -c", data);
  morvek_arena_ptr a(morvek_arena_new(0));
  morvek_xz_decoder_t *d = nullptr;
  ASSERT_EQ(morvek_xz_decoder_new(a.get(), &d), 0);
  std::vector<uint8_t> out(data.size());
  uint64_t n = 0;
  EXPECT_EQ(morvek_xz_decode(d, u8(xz), xz.size(), out.data(), data.size() - 1, &n), MORVEK_CODEC_ENOBUFS);
  ASSERT_EQ(morvek_xz_decode(d, u8(xz), xz.size(), out.data(), data.size(), &n), 0);
  EXPECT_EQ(n, data.size());
  EXPECT_EQ(memcmp(out.data(), data.data(), data.size()), 0);
  EXPECT_EQ(morvek_xz_decode(d, u8(data), data.size(), out.data(), out.size(), &n), MORVEK_ERR_XZ_FORMAT);
  EXPECT_EQ(morvek_xz_uncompress(u8(xz), xz.size(), nullptr, nullptr, &n), MORVEK_CODEC_EINVAL);
  // The TAR reader's cap.
  uint8_t *o = nullptr;
  EXPECT_EQ(morvek_xz_uncompress_capped(u8(xz), xz.size(), a.get(), &o, &n, 1000), MORVEK_ERR_CODEC_LIMIT);
}

// ---- LZMA2 chunks ------------------------------------------------------------

struct Chunk {
  uint8_t control;
  size_t data_at;   // offset of the chunk's payload in the LZMA2 data
  size_t packed;    // payload bytes (after the properties byte)
  size_t unpacked;
  uint8_t props;
};

// The LZMA2 data of the single block of an .xz file with check none.
std::string lzma2_of(const std::string &xz, uint8_t *dict_byte) {
  size_t header = (static_cast<uint8_t>(xz[12]) + 1) * 4;
  // The filter flags: ID 0x21, one property byte, the dictionary byte.
  size_t f = xz.find("\x21\x01", 14);
  EXPECT_LT(f, 12 + header);
  *dict_byte = static_cast<uint8_t>(xz[f + 2]);
  return xz.substr(12 + header);
}

std::vector<Chunk> chunks_of(const std::string &l2) {
  std::vector<Chunk> v;
  size_t i = 0;
  while (i < l2.size() && l2[i] != 0) {
    Chunk c{static_cast<uint8_t>(l2[i]), 0, 0, 0, 0};
    const uint8_t *p = u8(l2) + i;
    if (c.control < 0x80) {
      c.unpacked = c.packed = ((p[1] << 8) | p[2]) + 1u;
      c.data_at = i + 3;
    } else {
      c.unpacked = (((c.control & 0x1F) << 16) | (p[1] << 8) | p[2]) + 1u;
      c.packed = ((p[3] << 8) | p[4]) + 1u;
      c.data_at = i + 5;
      if (c.control >= 0xC0) c.props = p[c.data_at++ - i];
    }
    v.push_back(c);
    i = c.data_at + c.packed;
  }
  return v;
}

TEST_F(XzPeer, Lzma2ChunkKindsAndTheDictionaryAcrossThem) {
  // Random bytes are stored as uncompressed chunks; their repeat is coded as
  // matches into them, and a long text needs LZMA chunks that keep state.
  const std::string r = testkit::pseudo_random_bytes(300000, 11);
  const std::string data = r + words_text(5u << 20, 12) + r;
  std::string xz = peer("xz -c --check=none", data);
  uint8_t dict_byte = 0;
  std::string l2 = lzma2_of(xz, &dict_byte);
  std::vector<Chunk> chunks = chunks_of(l2);
  bool stored = false, keep = false, compressed_after_stored = false;
  for (size_t k = 0; k < chunks.size(); k++) {
    stored |= chunks[k].control <= 2;
    keep |= chunks[k].control >= 0x80 && chunks[k].control < 0xA0;
    if (k && chunks[k - 1].control <= 2 && chunks[k].control >= 0x80) compressed_after_stored = true;
  }
  ASSERT_TRUE(stored && keep && compressed_after_stored) << chunks.size();

  std::vector<uint8_t> out(data.size());
  uint64_t n = 0, used = 0;
  ASSERT_EQ(morvek_lzma2_decode(u8(l2), l2.size(), static_cast<uint32_t>(morvek_lzma2_dict_size(dict_byte)),
                                out.data(), out.size(), &n, &used),
            0);
  EXPECT_EQ(n, data.size());
  EXPECT_EQ(used, chunks.back().data_at + chunks.back().packed + 1);
  EXPECT_EQ(memcmp(out.data(), data.data(), data.size()), 0);

  // The same chunks through the chunk entry, each into a buffer of its own,
  // so every match into earlier chunks goes through the decoder's dictionary.
  morvek_arena_ptr a(morvek_arena_new(0));
  morvek_lzma_props_t props{0, 0, 0, static_cast<uint32_t>(morvek_lzma2_dict_size(dict_byte))};
  morvek_lzma_decoder_t *d = nullptr;
  ASSERT_EQ(morvek_lzma_decoder_new(a.get(), &props, &d), 0);
  std::string joined;
  for (const Chunk &c : chunks) {
    std::vector<uint8_t> part(c.unpacked);
    if (c.control <= 2) {
      memcpy(part.data(), l2.data() + c.data_at, c.unpacked);
      ASSERT_EQ(morvek_lzma_decoder_feed(d, part.data(), part.size(), c.control == 1), 0);
    } else {
      uint64_t in_used = 0;
      ASSERT_EQ(morvek_lzma_decode_chunk(d, u8(l2) + c.data_at, c.packed, part.data(), part.size(), &in_used,
                                         (c.control >> 5) & 3, c.props),
                0)
          << "chunk " << (&c - chunks.data()) << " control " << int(c.control) << " at " << joined.size();
      EXPECT_EQ(in_used, c.packed);
    }
    joined.append(reinterpret_cast<const char *>(part.data()), part.size());
  }
  EXPECT_TRUE(joined == data);
}

TEST_F(XzPeer, EndMarkerInsideAnLzma2ChunkIsCorrupt) {
  // A .lzma stream's data (which ends with the marker) as one LZMA2 chunk
  // that claims a byte more than the data holds.
  const std::string data = words_text(20000, 5);
  std::string lz = peer("xz --format=lzma --lzma1=preset=6,lc=3,lp=0,pb=2 -c", data);
  std::string body = lz.substr(13);
  ASSERT_LE(body.size(), 65536u);
  auto chunk = [&](size_t unpacked) {
    std::string c(1, static_cast<char>(0xE0 | ((unpacked - 1) >> 16)));
    c += static_cast<char>((unpacked - 1) >> 8);
    c += static_cast<char>(unpacked - 1);
    c += static_cast<char>((body.size() - 1) >> 8);
    c += static_cast<char>(body.size() - 1);
    c += static_cast<char>(lz[0]);
    return c + body + std::string(1, '\0');
  };
  std::vector<uint8_t> out(data.size() + 1);
  uint64_t n = 0;
  std::string over = chunk(data.size() + 1);
  EXPECT_EQ(morvek_lzma2_decode(u8(over), over.size(), 1u << 20, out.data(), out.size(), &n, nullptr),
            MORVEK_ERR_LZMA_DATA);
  // Claiming exactly the data leaves the marker's bytes unread: the packed
  // size disagrees.
  std::string exact = chunk(data.size());
  EXPECT_EQ(morvek_lzma2_decode(u8(exact), exact.size(), 1u << 20, out.data(), out.size(), &n, nullptr),
            MORVEK_ERR_XZ_DATA);
}

TEST(Lzma2, RefusedControlSequences) {
  uint8_t out[64];
  uint64_t n = 0;
  struct Case {
    const char *name;
    std::string data;
    int rc;
  } cases[] = {
      {"stored with reset", std::string("\x01\x00\x02" "abc" "\x00", 7), 0},
      {"stored, then stored keeping the dictionary", std::string("\x01\x00\x00" "a" "\x02\x00\x00" "b" "\x00", 9), 0},
      {"stored without a dictionary reset first", std::string("\x02\x00\x00" "a" "\x00", 5), MORVEK_ERR_XZ_DATA},
      {"control 0x03", std::string("\x03\x00\x00" "a" "\x00", 5), MORVEK_ERR_LZMA2_CHUNK},
      {"control 0x7F", std::string("\x01\x00\x00" "a" "\x7F", 5), MORVEK_ERR_LZMA2_CHUNK},
      {"LZMA chunk 0x80 first", std::string("\x80\x00\x00\x00\x04\x00\x00\x00\x00\x00\x00", 11), MORVEK_ERR_XZ_DATA},
      {"LZMA chunk 0xA0 after a stored reset",
       std::string("\x01\x00\x00" "a" "\xA0\x00\x00\x00\x04\x00\x00\x00\x00\x00\x00", 15), MORVEK_ERR_XZ_DATA},
      {"no end byte", std::string("\x01\x00\x00" "a", 4), MORVEK_ERR_XZ_DATA},
      {"stored chunk cut", std::string("\x01\x00\x09" "a", 4), MORVEK_ERR_XZ_DATA},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(morvek_lzma2_decode(u8(c.data), c.data.size(), 4096, out, sizeof out, &n, nullptr), c.rc);
  }
  EXPECT_EQ(morvek_lzma2_decode(u8(cases[0].data), cases[0].data.size(), 4096, out, 2, &n, nullptr),
            MORVEK_CODEC_ENOBUFS);
}

TEST(Lzma, PropertiesAndInterrupt) {
  morvek_lzma_props_t p{};
  const uint8_t good[5] = {0x5D, 0x00, 0x00, 0x80, 0x00};  // lc 3 lp 0 pb 2, 8 MiB
  ASSERT_EQ(morvek_lzma_props_decode(&p, good), 0);
  EXPECT_EQ(p.lc, 3u);
  EXPECT_EQ(p.pb, 2u);
  EXPECT_EQ(p.dict_size, 8u << 20);
  const uint8_t big[5] = {0x5D, 0x00, 0x00, 0x00, 0x08};  // 128 MiB
  EXPECT_EQ(morvek_lzma_props_decode(&p, big), MORVEK_ERR_LZMA_PROPS);
  const uint8_t bad_byte[5] = {225, 0x00, 0x00, 0x80, 0x00};
  EXPECT_EQ(morvek_lzma_props_decode(&p, bad_byte), MORVEK_ERR_LZMA_PROPS);
  EXPECT_EQ(morvek_xz_decoder_set_lzma2_raw(nullptr, 1), MORVEK_CODEC_EINVAL);
  EXPECT_EQ(morvek_lzma2_dict_size(40), 0xFFFFFFFFull);
  EXPECT_EQ(morvek_lzma2_dict_size(0), 4096u);
  EXPECT_EQ(morvek_lzma2_dict_size(41), 0u);

  if (!testkit::have_tool("xz")) GTEST_SKIP() << "needs xz";
  std::string xz = peer("xz -c", words_text(2u << 20, 1));
  volatile int flag = 1;
  morvek_intr_install(&flag);
  int rc = unxz(xz);
  morvek_intr_install(nullptr);
  EXPECT_EQ(rc, MORVEK_CODEC_EINTR);
}

TEST(Crc64, MatchesTheCheckValue) {
  EXPECT_EQ(morvek_crc64_xz(0, "123456789", 9), 0x995DC9BBDF1939FAull);
  uint64_t c = morvek_crc64_xz(0, "1234", 4);
  EXPECT_EQ(morvek_crc64_xz(c, "56789", 5), 0x995DC9BBDF1939FAull);
  EXPECT_EQ(morvek_crc64_xz(0, "", 0), 0u);
}

}  // namespace
