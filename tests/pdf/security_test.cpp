// The security handler on files of its own scheme, made by a writer that
// lives only here (nothing in the program writes encrypted files): right,
// wrong and owner passwords for revisions 2 to 6, refused dictionaries and
// data, wiping on close, and files of a standard tool that never open.
#include <string.h>

#include <string>
#include <vector>

#include "pdf/crypto/aes.h"
#include "pdf/crypto/rc4_md5.h"
#include "pdf/pdf_internal.h"
#include "pdfkit.h"
#include "runtime/crypto/sha2.h"

namespace {

using pdfkit::Builder;

// Describes one encrypted file to be made. The defaults give revision 3 with a 128-bit key and an
// empty user password, so a test sets just what it varies. Writer uses owner for revisions 2 and 3
// and owner_opens_o for the later ones.
struct Scheme {
  int revision = 3;
  int key_len = 16;  // bytes
  std::string user, owner = "own";
  int32_t p = -4;
  bool owner_opens_o = true;  // revisions 4 to 6: O's check block matches the key
  std::string extra;          // more entries of the encryption dictionary
};

std::string hexs(const uint8_t *p, size_t n) {
  static const char d[] = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// Takes at most 32 bytes of the password and fills up from the start of the fixed pad: "own" gives
// 3 bytes and 29 of pad, an empty password the pad itself.
void pad(const std::string &pw, uint8_t out[32]) {
  const size_t k = pw.size() < 32 ? pw.size() : 32;
  memcpy(out, pw.data(), k);
  memcpy(out + k, morvek_pdf_password_pad, 32 - k);
}

// Encrypts 32 bytes in place with twenty RC4 passes, the key bytes XORed with the pass number, so
// pass 0 uses the key as given. Each pass XORs a keystream onto the data, so a second run with the
// same key restores it. k must not exceed 32, the size of kx.
void chain(const uint8_t *key, size_t k, uint8_t data[32]) {
  for (int i = 0; i <= 19; i++) {
    uint8_t kx[32];
    for (size_t b = 0; b < k; b++) kx[b] = static_cast<uint8_t>(key[b] ^ i);
    morvek_rc4_ctx_t c;
    morvek_rc4_init(&c, kx, k);
    morvek_rc4_crypt(&c, data, data, 32);
  }
}

// The constructor derives the key and builds O and U; encrypt and file then just read that state,
// so one Writer can make several files with the same key.
struct Writer {
  Scheme s;
  uint8_t id[16];
  morvek_pdf_security_t sec{};  // O, U and the key as the reader will see them
  size_t n;

  explicit Writer(const Scheme &sc) : s(sc) {
    // Repeatable bytes: 0 to 15 are the file ID, 16 to 47 and 48 to 79 the random parts of O and U
    // for revisions 4 to 6, 80 to 95 a check block that does not match. The seed ignores the
    // passwords, so schemes differing only in those share the bytes.
    std::string r = testkit::pseudo_random_bytes(16 + 96, static_cast<unsigned>(sc.revision * 31 + sc.key_len));
    memcpy(id, r.data(), 16);
    sec.revision = s.revision;
    sec.key_len = s.key_len;
    sec.permissions = s.p;
    // Revision 2 works with 5 key bytes whatever key_len says.
    n = s.revision == 2 ? 5 : static_cast<size_t>(s.key_len);
    if (s.revision <= 3) {
      uint8_t pw[32], d[16];
      pad(s.owner, pw);
      morvek_md5_ctx_t m;
      morvek_md5_init(&m);
      morvek_md5_update(&m, pw, 32);
      morvek_md5_final(&m, d);
      // O encrypts the bare pad, which is what pad() makes of an empty password, and not s.user.
      // The owner password can thus lead to the empty user password's key but finds nothing of
      // another one here.
      memcpy(sec.o, morvek_pdf_password_pad, 32);
      chain(d, n, sec.o);
      uint8_t key[16] = {};
      if (s.revision == 2)
        morvek_pdf_sec_key_r2(&sec, reinterpret_cast<const uint8_t *>(s.user.data()), s.user.size(), id, 16, key);
      else
        morvek_pdf_sec_key_r3(&sec, reinterpret_cast<const uint8_t *>(s.user.data()), s.user.size(), id, 16, key);
      memcpy(sec.file_key, key, n);
      memcpy(sec.u, morvek_pdf_password_pad, 32);
      chain(key, n, sec.u);
      sec.o_len = sec.u_len = 32;
    } else {
      memcpy(sec.o, r.data() + 16, 32);
      memcpy(sec.u, r.data() + 48, 32);
      uint8_t key[48];
      // The derivation is handed sec, so the random parts of O and U are filled in before it.
      // EXPECT is used because a fatal ASSERT cannot stand in a constructor.
      EXPECT_EQ(morvek_pdf_sec_key_r4(&sec, reinterpret_cast<const uint8_t *>(s.user.data()), s.user.size(), id, 16,
                                      key),
                0);
      memcpy(sec.file_key, key, n);
      const uint8_t zero[16] = {};
      // U's check block is its own first 16 bytes encrypted under the file key with a zero IV,
      // stored behind the 32 random ones.
      morvek_aes_cbc_encrypt_oneshot(key, n, zero, sec.u, 16, sec.u + 32);
      // With a matching block in O the one password counts as owner; random bytes in its place
      // leave a plain user.
      if (s.owner_opens_o)
        morvek_aes_cbc_encrypt_oneshot(key, n, zero, sec.o, 16, sec.o + 32);
      else
        memcpy(sec.o + 32, r.data() + 80, 16);
      sec.o_len = sec.u_len = 48;
    }
  }

  // A stream's plaintext encrypted for object `obj`.
  std::string encrypt(int obj, std::string data) const {
    std::vector<uint8_t> buf(data.begin(), data.end());
    if (s.revision <= 3) {
      // Room for a 32-byte key and five more: the object number in three bytes, low byte first
      // (object 258 gives 02 01 00), and two zero bytes. The result is the RC4 key as it stands,
      // unhashed: 21 bytes for a 16-byte file key.
      uint8_t k[37];
      memcpy(k, sec.file_key, n);
      k[n] = static_cast<uint8_t>(obj);
      k[n + 1] = static_cast<uint8_t>(obj >> 8);
      k[n + 2] = static_cast<uint8_t>(obj >> 16);
      k[n + 3] = k[n + 4] = 0;
      morvek_rc4_ctx_t c;
      morvek_rc4_init(&c, k, n + 5);
      morvek_rc4_crypt(&c, buf.data(), buf.data(), buf.size());
      return std::string(buf.begin(), buf.end());
    }
    // From revision 4 on the file key itself encrypts the streams and the object number goes into
    // the IV, through SHA-256. The reader can compute it again, so no IV is stored in the stream.
    uint8_t m[37], iv[32];
    memcpy(m, sec.file_key, n);
    m[n] = static_cast<uint8_t>(obj);
    m[n + 1] = static_cast<uint8_t>(obj >> 8);
    m[n + 2] = static_cast<uint8_t>(obj >> 16);
    m[n + 3] = m[n + 4] = 0;
    morvek_sha256_ctx_t h;
    morvek_sha256_init(&h);
    morvek_sha256_update(&h, m, n + 5);
    morvek_sha256_final(&h, iv);
    if (s.revision == 4) {
      // Rounds up to whole blocks with spaces, which are harmless after the last operator of a
      // content stream: 20 bytes become 32, 16 stay 16 and none stay none.
      buf.resize((buf.size() + 15) / 16 * 16, ' ');  // nothing is stripped on reading
      if (!buf.empty()) morvek_aes_cbc_encrypt_oneshot(sec.file_key, n, iv, buf.data(), buf.size(), buf.data());
      return std::string(buf.begin(), buf.end());
    }
    // The 16-byte tag follows the ciphertext, so even an empty stream takes 16 bytes. GCM is given
    // 32 key bytes for every length: with a key_len of 24 the constructor copies 24, and the rest
    // is what sec held before, zeros from its initialisation.
    std::vector<uint8_t> out(buf.size() + 16);
    morvek_gcm_encrypt_oneshot(sec.file_key, 32, iv, 12, nullptr, 0, buf.data(), buf.size(), out.data(),
                               out.data() + buf.size(), 16);
    return std::string(out.begin(), out.end());
  }

  std::string file(const std::vector<std::string> &pages) const {
    Builder b;
    int font = b.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    std::vector<std::string> entries;
    for (const std::string &t : pages) {
      // The number is reserved before the stream exists because encrypt mixes it into the key or
      // IV.
      int c = b.reserve();
      b.set(c, pdfkit::stream("", encrypt(c, "BT /F1 12 Tf 72 700 Td (" + t + ") Tj ET")));
      entries.push_back("/Resources << /Font << /F1 " + std::to_string(font) + " 0 R >> >> /Contents " +
                        std::to_string(c) + " 0 R");
    }
    // /Length counts bits, so a key_len of 16 is written as 128. The dictionary stays unencrypted,
    // since a reader needs it before it has a key.
    int enc = b.add("<< /Filter /Standard /V " + std::to_string(s.revision >= 4 ? 5 : 2) + " /R " +
                    std::to_string(s.revision) + " /Length " + std::to_string(s.key_len * 8) + " /P " +
                    std::to_string(s.p) + " /O <" + hexs(sec.o, static_cast<size_t>(sec.o_len)) + "> /U <" +
                    hexs(sec.u, static_cast<size_t>(sec.u_len)) + "> " + s.extra + " >>");
    return pdfkit::document(b, entries, "",
                            "/Encrypt " + std::to_string(enc) + " 0 R /ID [<" + hexs(id, 16) + "> <" + hexs(id, 16) + ">]");
  }
};

// Holds one opened file. The destructor body closes the document before the arena member is freed,
// and it also runs with a null doc after a failed open.
struct Open {
  morvek_arena_ptr arena{morvek_arena_new(0)};
  morvek_pdf_doc_t *doc = nullptr;
  int rc;
  Open(const std::string &path, const char *pw) { rc = morvek_pdf_open_with_password(path.c_str(), arena.get(), pw, &doc); }
  ~Open() { morvek_pdf_close(doc); }
  std::string text(size_t page = 0) {
    char *t = nullptr;
    int r = morvek_pdf_page_text(doc, page, nullptr, arena.get(), &t);
    return r ? "rc=" + std::to_string(r) : std::string(t);
  }
};

TEST(PdfSecurity, PasswordsForEveryRevision) {
  testkit::TempDir dir;
  struct {
    int revision, key_len;
  } kinds[] = {{2, 5}, {3, 5}, {3, 16}, {4, 16}, {4, 32}, {5, 32}, {6, 32}, {6, 24}};
  for (const auto &k : kinds) {
    SCOPED_TRACE("R" + std::to_string(k.revision) + " n=" + std::to_string(k.key_len));
    Scheme s;
    s.revision = k.revision;
    s.key_len = k.key_len;
    s.user = "user pw";
    const std::string path = dir.file("u.pdf");
    testkit::write_file(path, Writer(s).file({"Secret text here", "Page two"}));
    {
      Open o(path, "user pw");
      ASSERT_EQ(o.rc, 0);
      EXPECT_EQ(morvek_pdf_page_count(o.doc), 2u);
      EXPECT_EQ(o.text(0), "Secret text here\n");
      EXPECT_EQ(o.text(1), "Page two\n");
      EXPECT_EQ(o.text(0), "Secret text here\n");  // the same object twice
      // For revisions 4 to 6 the Writer makes O's check block match by default, so the user
      // password counts as owner; for 2 and 3 the owner has a separate password.
      EXPECT_EQ(morvek_pdf_is_owner(o.doc), k.revision >= 4 ? 1 : 0);
    }
    Open wrong(path, "nope");
    EXPECT_EQ(wrong.rc, -1158);
    EXPECT_EQ(wrong.doc, nullptr);
    Open none(path, nullptr);
    EXPECT_EQ(none.rc, -1158);
    // Without a password the plain open gives the document and no pages.
    morvek_arena_ptr a(morvek_arena_new(0));
    morvek_pdf_doc_t *d = nullptr;
    ASSERT_EQ(morvek_pdf_open(path.c_str(), a.get(), &d), 0);
    EXPECT_TRUE(d->encrypted);
    char *t = nullptr;
    // Page 5 does not exist, yet the answer is the one for a locked document: the lock is checked
    // before the page index.
    EXPECT_EQ(morvek_pdf_page_text(d, 5, nullptr, a.get(), &t), -1157);
    morvek_pdf_close(d);
  }
}

TEST(PdfSecurity, EmptyUserAndOwnerPasswords) {
  testkit::TempDir dir;
  for (int r : {2, 3}) {
    Scheme s;
    s.revision = r;
    s.key_len = r == 2 ? 5 : 16;
    const std::string path = dir.file("e.pdf");
    testkit::write_file(path, Writer(s).file({"Open to all"}));
    Open empty(path, nullptr);
    ASSERT_EQ(empty.rc, 0) << r;
    EXPECT_EQ(empty.text(), "Open to all\n");
    EXPECT_EQ(morvek_pdf_is_owner(empty.doc), 0);
    Open owner(path, "own");
    ASSERT_EQ(owner.rc, 0) << r;
    EXPECT_EQ(morvek_pdf_is_owner(owner.doc), 1);
    EXPECT_EQ(owner.text(), "Open to all\n");
    // With a user password the owner one would give a key that opens
    // nothing: it is refused rather than decrypting to noise.
    s.user = "secret";
    testkit::write_file(path, Writer(s).file({"Only with the user password"}));
    Open o2(path, "own");
    EXPECT_EQ(o2.rc, -1158) << r;
    Open u2(path, "secret");
    EXPECT_EQ(u2.rc, 0);
  }
  Scheme s6;
  s6.revision = 6;
  s6.key_len = 32;
  s6.owner_opens_o = false;
  const std::string path = dir.file("e6.pdf");
  testkit::write_file(path, Writer(s6).file({"Open to all"}));
  // The empty string is tried here where the loop above passed null; with O's block spoiled it
  // opens the file without owner rights.
  Open empty(path, "");
  ASSERT_EQ(empty.rc, 0);
  EXPECT_EQ(morvek_pdf_is_owner(empty.doc), 0);
  EXPECT_EQ(empty.text(), "Open to all\n");
}

TEST(PdfSecurity, RefusedDictionariesAndData) {
  testkit::TempDir dir;
  // /R 7, an R3 key above 128 bits, an R4 key of 20 bytes.
  for (const std::string &repl : {std::string("/R 7"), std::string("/R 3 /Length 192"), std::string("/R 4 /Length 160")}) {
    Scheme s;
    s.revision = 3;
    std::string bytes = Writer(s).file({"x"});
    const size_t at = bytes.find("/R 3 /Length 128");
    ASSERT_NE(at, std::string::npos);
    // Overwrites exactly 16 characters, so no offset behind them moves: "/R 7" gets 12 spaces,
    // which also drops the /Length entry. The min keeps the subtraction from wrapping for a longer
    // text.
    bytes.replace(at, 16, repl + std::string(16 - std::min<size_t>(16, repl.size()), ' '));
    const std::string path = dir.file("r.pdf");
    testkit::write_file(path, bytes);
    Open with(path, "x");
    EXPECT_EQ(with.rc, -1156) << repl;
    Open without(path, nullptr);
    EXPECT_EQ(without.rc, -1156) << repl;
  }
  // Revision 4 data that is not whole blocks is refused; empty data is fine.
  Scheme s4;
  s4.revision = 4;
  Writer w4(s4);
  Builder b;
  int c20 = b.add(pdfkit::stream("", std::string(20, 'x')));
  int c0 = b.add(pdfkit::stream("", ""));
  // Written by hand, since Writer::file would encrypt the streams properly; O and U are the
  // Writer's, so the empty password still opens the file.
  int enc = b.add("<< /Filter /Standard /V 5 /R 4 /Length 128 /P -4 /O <" + hexs(w4.sec.o, 48) + "> /U <" +
                  hexs(w4.sec.u, 48) + "> >>");
  const std::string path = dir.file("r4.pdf");
  testkit::write_file(path, pdfkit::document(b, {"/Contents " + std::to_string(c20) + " 0 R", "/Contents " + std::to_string(c0) + " 0 R"}, "",
                                             "/Encrypt " + std::to_string(enc) + " 0 R /ID [<" + hexs(w4.id, 16) + "> <00>]"));
  Open o(path, nullptr);
  ASSERT_EQ(o.rc, 0);
  // The bad length does not stop the open and shows up when the page is read; page 1 stays
  // readable after it.
  EXPECT_EQ(o.text(0), "rc=-1156");
  EXPECT_EQ(o.text(1), "");
  // Revision 5: a corrupted tag fails the page with -1.
  Scheme s5;
  s5.revision = 5;
  s5.key_len = 32;
  std::string f5 = Writer(s5).file({"tagged"});
  const size_t st = f5.find("stream\n", f5.find("/Length"));
  // Seven skips "stream" and its newline; the flipped bit is in the sixth ciphertext byte, which
  // the tag covers.
  f5[st + 7 + 5] ^= 1;
  testkit::write_file(dir.file("r5.pdf"), f5);
  Open o5(dir.file("r5.pdf"), nullptr);
  ASSERT_EQ(o5.rc, 0);
  EXPECT_EQ(o5.text(), "rc=-1");
}

TEST(PdfSecurity, StateIsWipedOnClose) {
  testkit::TempDir dir;
  Scheme s;
  s.revision = 3;
  const std::string path = dir.file("w.pdf");
  testkit::write_file(path, Writer(s).file({"wipe me"}));
  morvek_arena_ptr a(morvek_arena_new(0));
  morvek_pdf_doc_t *d = nullptr;
  ASSERT_EQ(morvek_pdf_open_with_password(path.c_str(), a.get(), nullptr, &d), 0);
  char *t = nullptr;
  // Extraction comes first so that the RC4 state has been used before the close has to clear it.
  ASSERT_EQ(morvek_pdf_page_text(d, 0, nullptr, a.get(), &t), 0);
  // Fetched before the close and read after it, which relies on the arena, still alive, holding
  // this memory.
  morvek_pdf_security_t *sec = d->sec;
  ASSERT_NE(sec, nullptr);
  morvek_pdf_close(d);
  morvek_pdf_security_t zero{};
  EXPECT_EQ(memcmp(sec->file_key, zero.file_key, 32), 0);
  EXPECT_EQ(memcmp(sec->o, zero.o, 48), 0);
  EXPECT_EQ(memcmp(sec->u, zero.u, 48), 0);
  EXPECT_EQ(memcmp(sec->id, zero.id, 32), 0);
  EXPECT_EQ(memcmp(&sec->rc4, &zero.rc4, sizeof zero.rc4), 0);
  EXPECT_EQ(memcmp(sec->iv, zero.iv, 16), 0);
}

TEST(PdfSecurity, InterruptedDerivationClosesTheDocument) {
  testkit::TempDir dir;
  Scheme s;
  s.revision = 6;
  s.key_len = 32;
  const std::string path = dir.file("i.pdf");
  testkit::write_file(path, Writer(s).file({"x"}));
  volatile int flag = 1;
  morvek_intr_install(&flag);
  morvek_arena_ptr a(morvek_arena_new(0));
  // A non-null start value shows that the failing call itself sets the pointer to null.
  morvek_pdf_doc_t *d = reinterpret_cast<morvek_pdf_doc_t *>(1);
  const int rc = morvek_pdf_open_with_password(path.c_str(), a.get(), nullptr, &d);
  // Removed before the checks: the flag is a local, and leaving it installed would keep a pointer
  // to it after the test ends.
  morvek_intr_install(nullptr);
  EXPECT_EQ(rc, -4);
  EXPECT_EQ(d, nullptr);
}

TEST(PdfSecurity, EncryptionInfoAndStandardToolFiles) {
  testkit::TempDir dir;
  Scheme s;
  s.revision = 5;
  s.key_len = 32;
  testkit::write_file(dir.file("i.pdf"), Writer(s).file({"x"}));
  morvek_arena_ptr a(morvek_arena_new(0));
  morvek_pdf_encryption_info_t info;
  ASSERT_EQ(morvek_pdf_encryption_info(dir.file("i.pdf").c_str(), a.get(), &info), 0);
  EXPECT_EQ(info.revision, 5);
  EXPECT_EQ(info.key_bits, 256);
  EXPECT_EQ(info.encrypt_metadata, 1);
  EXPECT_EQ(info.permissions, -4);
  EXPECT_EQ(info.v, 5);
  testkit::write_file(dir.file("plain.pdf"), pdfkit::one_page("BT /F1 12 Tf (x) Tj ET"));
  EXPECT_EQ(morvek_pdf_encryption_info(dir.file("plain.pdf").c_str(), a.get(), &info), -1160);
  {
    Open o(dir.file("plain.pdf"), "ignored");
    ASSERT_EQ(o.rc, 0);
    EXPECT_EQ(o.text(), "x\n");
  }

  MORVEK_NEED_PEER("qpdf");
  const std::string M = testkit::shell_quote(testkit::morvek_bin());
  for (const char *bits : {"128 --use-aes=y", "256"}) {
    testkit::RunResult r = testkit::run_shell("cd " + dir.path() + " && qpdf --encrypt '' own " + bits +
                                              " -- plain.pdf std.pdf");
    ASSERT_TRUE(r.status == 0 || r.status == 3) << r.err;
    r = testkit::run_shell("cd " + dir.path() + " && " + M + " pdftotext std.pdf");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "morvek pdftotext: cannot open 'std.pdf' (encrypted, unsupported algorithm)\n") << bits;
    EXPECT_EQ(r.out, "");
    // "own" is the owner password the tool was given, yet it is reported as wrong: O and U of the
    // standard scheme do not fit the key check of this one.
    r = testkit::run_shell("cd " + dir.path() + " && " + M + " pdftotext -pwd own std.pdf");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "morvek pdftotext: cannot open 'std.pdf' (wrong password)\n") << bits;
  }
}

TEST(PdfSecurity, AppletPasswordMessages) {
  testkit::TempDir dir;
  Scheme s;
  s.revision = 4;
  s.user = "pw";
  testkit::write_file(dir.file("f.pdf"), Writer(s).file({"hidden words"}));
  const std::string cd = "cd " + dir.path() + " && " + testkit::shell_quote(testkit::morvek_bin());
  testkit::RunResult r = testkit::run_shell(cd + " pdftotext -pwd pw f.pdf");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "hidden words\n");
  r = testkit::run_shell(cd + " pdftomd -pwd bad f.pdf");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "morvek pdftomd: cannot open 'f.pdf' (wrong password)\n");
  r = testkit::run_shell(cd + " pdftohtml f.pdf");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "morvek pdftohtml: cannot open 'f.pdf' (encrypted, unsupported algorithm)\n");
  // An empty -pwd counts as a password given, so the message differs from the one without the
  // option.
  r = testkit::run_shell(cd + " pdftotext -pwd '' f.pdf");
  EXPECT_EQ(r.err, "morvek pdftotext: cannot open 'f.pdf' (wrong password)\n");
  r = testkit::run_shell(cd + " pdfinfo f.pdf");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "morvek pdfinfo: cannot open 'f.pdf' (encrypted, unsupported algorithm)\n");
  // An empty user password opens without -pwd.
  Scheme open_to_all;
  open_to_all.revision = 3;
  testkit::write_file(dir.file("e.pdf"), Writer(open_to_all).file({"words"}));
  r = testkit::run_shell(cd + " pdfinfo e.pdf");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Encrypted:       yes\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Pages:           1\n"), std::string::npos) << r.out;
  // /R 7 is refused with and without a password.
  std::string r7 = Writer(open_to_all).file({"words"});
  r7.replace(r7.find("/R 3 "), 5, "/R 7 ");
  testkit::write_file(dir.file("r7.pdf"), r7);
  for (const char *opt : {"", "-pwd x "}) {
    r = testkit::run_shell(cd + " pdftotext " + opt + "r7.pdf");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "morvek pdftotext: cannot open 'r7.pdf' (rc=-1156)\n") << opt;
  }
}

TEST(PdfSecurity, DamagedEncryptedFilesFailCleanly) {
  testkit::TempDir dir;
  for (int r : {3, 4, 6}) {
    Scheme s;
    s.revision = r;
    s.key_len = r == 3 ? 16 : 32;
    s.user = "pw";
    const std::string good = Writer(s).file({"some secret words", "more"});
    const size_t enc = good.find("/Filter /Standard");
    std::vector<size_t> spots;
    // Up to 67 positions, three bytes apart, starting at the dictionary's /Filter entry.
    for (size_t at = enc; at < enc + 200 && at < good.size(); at += 3) spots.push_back(at);  // inside /Encrypt
    // About 150 more cover the whole file. It must have at least 150 bytes, or the step would be 0
    // and the loop endless.
    for (size_t at = 0; at < good.size(); at += good.size() / 150) spots.push_back(at);
    const std::string path = dir.file("d.pdf");
    for (size_t k = 0; k < spots.size(); k++) {
      std::string bad = good;
      // Rounds take turns: k % 3 of 0 flips the lowest bit, 1 the top bit, and 2 cuts the file at
      // the spot.
      if (k % 3 == 2)
        bad.resize(spots[k]);
      else
        bad[spots[k]] = static_cast<char>(bad[spots[k]] ^ (k % 3 ? 0x80 : 0x01));
      testkit::write_file(path, bad);
      Open o(path, "pw");
      if (o.rc != 0) {
        EXPECT_TRUE((o.rc <= -1150 && o.rc >= -1159) || o.rc == -12 || o.rc == -5) << r << " at " << spots[k] << ": " << o.rc;
        continue;
      }
      for (size_t p = 0; p < morvek_pdf_page_count(o.doc); p++) {
        char *t = nullptr;
        const int rc = morvek_pdf_page_text(o.doc, p, nullptr, o.arena.get(), &t);
        // A single page may also fail with -1, the code for revision 6 data whose tag does not
        // match.
        EXPECT_TRUE(rc == 0 || rc == -1 || (rc <= -1150 && rc >= -1159)) << r << " at " << spots[k] << ": " << rc;
      }
    }
  }
}

}  // namespace
