// string_hash, crc_string, random_bytes and uuid_v4: sha256sum agreement,
// the published CRC check values, the encodings and UUID form, the argument
// bounds, and the answers when the system has no entropy to give.
#include <string.h>

#include <regex>
#include <set>
#include <string>

#include "support/no_entropy.h"
#include "tools/data/data_kit.h"

namespace {

// Drives the hashing and random tools through their registered handlers and compares return codes
// and answer text with exact expectations. SetUp has to register the tools before a test body can
// look one up, and the base fixture unregisters the same names in TearDown. Deterministic tools
// are held to known answers, random ones to length, alphabet and uniqueness. The last test finds
// the handlers itself, uses its own arena and reports through a file descriptor instead of call().
struct HashTools : DataTest {
  void SetUp() override { use(morvek_tool_hash_register, 4, {"string_hash", "crc_string", "random_bytes", "uuid_v4"}); }
};

TEST_F(HashTools, StringHashEqualsSha256sum) {
  MORVEK_NEED_PEER("sha256sum");
  for (const std::string &in : {std::string(), std::string("abc"), std::string("caf\xC3\xA9\n"),
                                testkit::pseudo_random_bytes(100000, 3)}) {
    // NUL bytes become '0' before either side sees the input, so the tool and sha256sum hash the
    // same bytes.
    std::string clean = in;
    for (char &c : clean)
      if (!c) c = '0';
    DataCall r = call("string_hash", "{\"input\":" + jstr(clean) + "}");
    EXPECT_EQ(r.rc, 0);
    // sha256sum prints 64 hex digits and then a file name; only the digits are compared.
    std::string peer = testkit::run_shell("sha256sum", clean).out.substr(0, 64);
    EXPECT_EQ(r.out, "sha256:" + peer);
  }
  // 1 MiB is 1048576 bytes, so this input is one byte over the cap.
  DataCall r = call("string_hash", "{\"input\":\"" + std::string(1048577, 'x') + "\"}");
  EXPECT_EQ(r.rc, MORVEK_TOOLS_EINVAL);
  EXPECT_EQ(r.out, "hash_string: input exceeds 1 MiB cap (1048577 bytes)");
  EXPECT_EQ(call("string_hash", "{}").out, "missing 'input'");
}

TEST_F(HashTools, CrcCheckValues) {
  // check is the answer for "123456789", empty the answer for no input. The digits after the colon
  // are zero-padded to the CRC's width: 4, 8 or 16.
  struct crc_case {
    const char *alg, *check, *empty;
  };
  const crc_case cases[] = {
      {"crc32", "crc32:cbf43926", "crc32:00000000"},
      {"crc32c", "crc32c:e3069283", "crc32c:00000000"},
      {"crc16-ibm", "crc16-ibm:bb3d", "crc16-ibm:0000"},
      {"crc16-ccitt", "crc16-ccitt:906e", "crc16-ccitt:0000"},
      {"crc64-iso", "crc64-iso:6c40df5f0b497347", "crc64-iso:0000000000000000"},
  };
  for (const crc_case &c : cases) {
    EXPECT_EQ(call("crc_string", std::string("{\"input\":\"123456789\",\"algorithm\":\"") + c.alg + "\"}").out, c.check);
    EXPECT_EQ(call("crc_string", std::string("{\"input\":\"\",\"algorithm\":\"") + c.alg + "\"}").out, c.empty);
  }
  DataCall r = call("crc_string", R"({"input":"x","algorithm":"adler"})");
  EXPECT_EQ(r.rc, MORVEK_TOOLS_EINVAL);
  EXPECT_EQ(r.out, "crc_string: unknown algorithm 'adler'");
  EXPECT_EQ(call("crc_string", R"({"input":"x"})").out, "missing 'algorithm'");
  EXPECT_EQ(call("crc_string", "{\"input\":\"" + std::string(1048577, 'x') + "\",\"algorithm\":\"crc32\"}").out,
            "crc_string: input exceeds 1 MiB cap (1048577 bytes)");
}

TEST_F(HashTools, RandomBytesAndUuids) {
  EXPECT_EQ(call("random_bytes", R"({"length":3})").out.size(), 6u);
  DataCall r = call("random_bytes", R"({"length":3,"encoding":"base64"})");
  // Three bytes fill exactly one base64 group of four characters, so no '=' may appear.
  EXPECT_EQ(r.out.size(), 4u);
  EXPECT_EQ(r.out.find('='), std::string::npos);
  r = call("random_bytes", R"({"length":4096,"encoding":"base64url"})");
  // 4096 bytes are 1365 full groups and one byte over: 1366 * 4 = 5464 with padding, where
  // unpadded text would have 5462.
  EXPECT_EQ(r.out.size(), 5464u);
  EXPECT_EQ(r.out.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_="), std::string::npos);
  r = call("random_bytes", R"({"length":16})");
  EXPECT_EQ(r.out.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two 16-byte draws match by chance only once in 2^128, so equality means repeated output.
  EXPECT_NE(r.out, call("random_bytes", R"({"length":16})").out);
  // One below the range, one above it, and no length at all share a single refusal.
  for (const char *bad : {R"({"length":0})", R"({"length":4097})", R"({})"}) {
    r = call("random_bytes", bad);
    EXPECT_EQ(r.rc, MORVEK_TOOLS_EINVAL) << bad;
    EXPECT_EQ(r.out, "random_bytes: 'length' must be in [1, 4096]") << bad;
  }
  r = call("random_bytes", R"({"length":2,"encoding":"b32"})");
  EXPECT_EQ(r.rc, MORVEK_TOOLS_EINVAL);
  EXPECT_EQ(r.out, "random_bytes: unknown encoding 'b32'");

  r = call("uuid_v4", R"({"count":64})");
  ASSERT_EQ(r.rc, 0);
  // Each UUID takes 36 characters and a newline, the last one included.
  EXPECT_EQ(r.out.size(), 64u * 37);
  // The fixed 4 is the version digit; [89ab] holds the variant bits.
  std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (size_t at = 0; at < r.out.size(); at += 37) {
    std::string line = r.out.substr(at, 36);
    EXPECT_TRUE(std::regex_match(line, form)) << line;
    EXPECT_EQ(r.out[at + 36], '\n');
    seen.insert(line);
  }
  // The set drops duplicates, so 64 entries mean 64 different UUIDs.
  EXPECT_EQ(seen.size(), 64u);
  // Without a count one UUID is returned.
  EXPECT_EQ(call("uuid_v4", "{}").out.size(), 37u);
  for (const char *bad : {R"({"count":0})", R"({"count":65})"}) {
    r = call("uuid_v4", bad);
    EXPECT_EQ(r.rc, MORVEK_TOOLS_EINVAL);
    EXPECT_EQ(r.out, "uuid_v4: 'count' must be in [1, 64]");
  }
}

TEST_F(HashTools, NoEntropyFailsTheDraw) {
  std::string got = testkit::without_entropy([](int fd) {
    morvek_arena_t *a = morvek_arena_new(0);
    for (const char *tool : {"random_bytes", "uuid_v4"}) {
      const morvek_tool_def_t *t = morvek_tools_find(tool);
      const morvek_json_value_t *v = nullptr;
      morvek_json_parse(R"({"length":8,"count":1})" + (tool[0] == 'u' ? 11 : 0), 0, a, &v);
      morvek_tool_output_t out{};
      morvek_harness_config_t cfg{};
      // 99 marks a tool that was not found, apart from any code expected of a handler.
      int rc = t ? t->handler(v, a, &cfg, &out, nullptr) : 99;
      char line[160];
      snprintf(line, sizeof line, "%d %s\n", rc, out.text ? out.text : "(null)");
      (void)!write(fd, line, strlen(line));
    }
    morvek_arena_free(a);
  });
  EXPECT_EQ(got, "-1 random_bytes: CSPRNG draw failed (rc=-5)\n-1 uuid_v4: CSPRNG draw failed (rc=-5)\n");
}

}  // namespace
