// The subagent result report: each output mode over a child conversation
// built by hand, the evidence caps with their markers, the status words, the
// usage merge and the transcript id appended by finish, and the small list
// and buffer helpers the runner uses.
#include <stdlib.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "agent/subagent.h"
#include "agent/turn_fixture.h"
#include "ext/transcript.h"
#include "runtime/term/term.h"

namespace {

// Builds child conversations by hand and checks the text that morvek_subagent_report and
// morvek_subagent_finish make from them, with no scripted run. Child wraps one conversation and
// fills it with assistant texts and paired tool calls; Report adds an arena and two registered
// tools, and hands a Child to the report call with default arguments. The finish tests first point
// HOME at a temporary directory, because finish can save a transcript. The last tests call the
// phase counter, the list builder and the growing buffer directly, without the fixture.
struct Child {
  morvek_conv_t *c = morvek_conv_new();
  int n = 0;
  ~Child() { morvek_conv_free(c); }
  void text(const std::string &t) {
    morvek_api_result_t r{};
    r.content = t.c_str();
    r.content_len = t.size();
    morvek_conv_add_assistant(c, &r);
  }
  // An assistant call of `tool` and its tool message.
  void call(const char *tool, const std::string &output, const std::string &args = "{}") {
    // Ids count up per Child (call0, call1, ...), so each tool message pairs with the assistant
    // call added just before it.
    std::string id = "call" + std::to_string(n++);
    morvek_api_tool_call_t tc{};
    tc.id = id.c_str();
    tc.name = tool;
    tc.arguments = args.c_str();
    tc.arguments_len = args.size();
    morvek_api_result_t r{};
    r.tool_calls = &tc;
    r.tool_call_count = 1;
    morvek_conv_add_assistant(c, &r);
    morvek_conv_add_tool_message(c, id.c_str(), output.c_str());
  }
};

// The flags given to the two tools decide the results below: read_file, made with true, appears as
// evidence, while write_file, made with false, does not.
struct Report : ::testing::Test {
  morvek_arena_t *a = morvek_arena_new(0);
  turnfix::TestTool read_file{"read_file", true};
  turnfix::TestTool write_file{"write_file", false};
  ~Report() override { morvek_arena_free(a); }
  // Copies the arena text into a std::string, so one test can compare several reports. The fixed 7
  // is the round limit that the summary mode prints as "Max rounds: 7".
  std::string report(const Child &ch, const char *mode, int rc = 0, const char *prompt = "task", int dry = 0) {
    return morvek_subagent_report(a, prompt, rc, dry, 7, ch.c, mode);
  }
};

// Tokens is the sum of the first two usage numbers, 10 + 5 = 15, and Rounds is the 2. unknown_tool
// is not registered here, and its output is left out just like that of write_file.
TEST_F(Report, FindingsCarryTextAndReadOnlyEvidence) {
  Child ch;
  ch.text("I looked.");
  ch.call("read_file", "line 1: int main()");
  ch.call("write_file", "wrote 3 bytes");
  ch.call("unknown_tool", "whatever");
  morvek_conv_merge_usage(ch.c, 10, 5, 0, 0, 2, 10);
  EXPECT_EQ(report(ch, "findings"),
            "I looked.\n\n--- Tool evidence: read_file ---\nline 1: int main()\n\nStatus: completed | Rounds: 2 | "
            "Tokens: 15\n");
}

// Ten outputs of 5000 bytes are each cut to 4096. The eighth block uses up the total, so the ninth
// and tenth leave no block and one closing marker stands for them.
TEST_F(Report, EvidenceCapsPerToolAndInTotal) {
  Child ch;
  std::string big(5000, 'e');
  for (int i = 0; i < 10; i++) ch.call("read_file", big);
  std::string r = report(ch, "findings");
  size_t blocks = 0;
  // Stepping one past each match keeps find from returning the same block for ever.
  for (size_t at = 0; (at = r.find("--- Tool evidence: read_file ---\n", at)) != std::string::npos; at++) blocks++;
  EXPECT_EQ(blocks, 8u);  // 8 x 4096 reach the total of 32768
  EXPECT_NE(r.find(std::string(4096, 'e') + "\n[morvek-truncated: kind=output captured=4096 total=5000 hint=\"evidence "
                                             "excerpt cap\"]\n\n"),
            std::string::npos);
  // A longer run of the letter would mean that some block was cut too late; the headers and
  // markers keep the runs of separate blocks apart.
  EXPECT_EQ(r.find(std::string(4097, 'e')), std::string::npos);
  EXPECT_NE(r.find("[morvek-truncated: kind=output captured=32768 total=unknown hint=\"subagent evidence total cap "
                   "reached\"]\nStatus: completed"),
            std::string::npos);
}

// The text is 4095 + 4 = 4099 bytes. A cut at 4096 would keep only the first byte of the first
// two-byte character, so the cut steps back to 4095 and the marker reports that smaller count.
TEST_F(Report, EvidenceIsCutAtACharacterBoundary) {
  Child ch;
  std::string text(4095, 'a');
  text += "\xC3\xA9\xC3\xA9";  // a two-byte character straddles the cap
  ch.call("read_file", text);
  std::string r = report(ch, "findings");
  EXPECT_NE(r.find(std::string(4095, 'a') + "\n[morvek-truncated: kind=output captured=4095 total=4099"),
            std::string::npos);
}

// Runs finish three times on one child: -1420 reads "failed" but leaves the error flag 0, -5 sets
// it to 1, and 0 clears it again. The null mutex is accepted, while a null arena or a null parent
// gives -1.
TEST_F(Report, RoundLimitReadsFailedButIsNoError) {
  Child ch;
  ch.text("partial");
  morvek_conv_t *parent = morvek_conv_new();
  morvek_subagent_request_t req{};
  req.prompt = "p";
  req.output_mode = "findings";
  req.resume_id = "fixed-id";  // no new transcript id
  testkit::TempDir home;
  const char *old = getenv("HOME");
  // Copied because setenv may invalidate the pointer that getenv returned; afterwards the old
  // pointer serves only as a flag that HOME was set.
  std::string saved = old ? old : "";
  setenv("HOME", home.path().c_str(), 1);
  // Neither 0 nor 1, so the check below shows that finish wrote the flag.
  uint8_t err = 9;
  const char *text = nullptr;
  ASSERT_EQ(morvek_subagent_finish(a, parent, ch.c, &req, -1420, &err, &text, nullptr), 0);
  EXPECT_EQ(err, 0);
  EXPECT_NE(std::string(text).find("Status: failed"), std::string::npos);
  EXPECT_EQ(std::string(text).find("Transcript ID"), std::string::npos);
  ASSERT_EQ(morvek_subagent_finish(a, parent, ch.c, &req, -5, &err, &text, nullptr), 0);
  EXPECT_EQ(err, 1);
  ASSERT_EQ(morvek_subagent_finish(a, parent, ch.c, &req, 0, &err, &text, nullptr), 0);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(morvek_subagent_finish(nullptr, parent, ch.c, &req, 0, &err, &text, nullptr), -1);
  EXPECT_EQ(morvek_subagent_finish(a, nullptr, ch.c, &req, 0, &err, &text, nullptr), -1);
  if (old) setenv("HOME", saved.c_str(), 1);
  morvek_conv_free(parent);
}

// The same conversation reads differently by mode: findings has no text or read-only evidence to
// show and prints a placeholder, while diff_only prints the write's output. Rounds stays 0 because
// only merged usage counts, not added messages.
TEST_F(Report, OnlyAWriteGivesNoAssistantOutput) {
  Child ch;
  ch.call("write_file", "--- a/x\n+++ b/x\n");
  EXPECT_EQ(report(ch, "findings"), "(no assistant output)\nStatus: completed | Rounds: 0 | Tokens: 0\n");
  EXPECT_EQ(report(ch, "diff_only"), "=== File Changes (diff_only mode) ===\n--- a/x\n+++ b/x\n\n\n");
}

// A prompt of 60 characters is cut to 50 plus "...", while "short" is kept whole. The second
// report also shows that a failing code changes the glyph and the word, and that the dry flag
// changes the mode.
TEST_F(Report, CompactCutsALongPrompt) {
  Child ch;
  ch.call("edit_file", "--- a/f\n+++ b/f\n");
  std::string prompt(60, 'p');
  std::string r = report(ch, "compact", 0, prompt.c_str());
  // Asked for instead of written out, so the expected text follows whatever the terminal module
  // returns.
  std::string glyph = morvek_term_glyph(1), dash = morvek_term_glyph(11);
  EXPECT_EQ(r, glyph + " Subagent completed " + dash + " Task: " + std::string(50, 'p') +
                   "...\"\n  Mode: execute | Rounds: 0 | Tokens: 0\n  Files: modified\n");
  r = report(ch, "compact", -3, "short", 1);
  EXPECT_EQ(r.rfind(std::string(morvek_term_glyph(2)) + " Subagent failed " + dash + " Task: short\"\n  Mode: dry-run", 0),
            0u);
}

// Three codes have words of their own; another code, such as -1216, is printed as a number. The
// prefix comparison also fixes the order of the header lines.
TEST_F(Report, SummaryStatusWords) {
  static const struct {
    int rc;
    const char *word;
  } rows[] = {{0, "completed\n"}, {-1423, "depth limit exceeded (max 3)\n"}, {-1420, "max rounds exceeded\n"},
              {-1216, "error (code -1216)\n"}};
  Child ch;
  for (const auto &row : rows) {
    std::string r = report(ch, "summary", row.rc, "the task");
    EXPECT_EQ(r.rfind("=== Subagent Task Execution Summary ===\nTask: the task\n\nExecution Status: " +
                          std::string(row.word) + "Mode: production (mutation allowed per whitelist)\nMax rounds: 7\n\n",
                      0),
              0u)
        << r;
  }
  // A mode name that is not known still gives a report with the summary's lines, not an error.
  std::string r = report(ch, "anything", 0, "t", 1);
  EXPECT_NE(r.find("Mode: dry-run (read-only)\n"), std::string::npos);
  EXPECT_NE(r.find("  API rounds: 0\n\nNo files were actually modified (dry-run mode).\n"), std::string::npos);
}

// A child whose calls approvals stopped did not complete its task: every
// mode says so and names the calls.
TEST_F(Report, CallsStoppedByApprovalsAreNamedInEveryMode) {
  Child ch;
  ch.text("I tried.");
  ch.call("read_file", "contents", R"({"file_path":"a.txt"})");
  ch.call("write_file",
          R"({"error_code":"PERMISSION_ASK","hint":"Edit approval required.","detail":"permission required",)"
          R"("suggested_next_tool":"ask_user_question"})",
          R"({"file_path":"notes.txt","content":"x"})");
  ch.call("bash",
          R"({"error_code":"PERMISSION_DENIED","hint":"Tool blocked by policy.","detail":"permission denied",)"
          R"("suggested_next_tool":"ask_user_question"})",
          R"({"command":"rm -rf build"})");
  // Each line joins the tool name, its telling argument (file_path or command) and a word taken
  // from the error code: PERMISSION_ASK gives "needs approval", PERMISSION_DENIED gives "denied".
  // The read_file call succeeded, so it is not listed.
  const std::string lines = "  write_file notes.txt: needs approval\n  bash rm -rf build: denied\n";
  static const struct {
    const char *mode, *status;
  } rows[] = {
      {"findings", "Status: blocked by approvals | Rounds: 0 | Tokens: 0\n"},
      {"summary", "Execution Status: blocked by approvals\n"},
      {"compact", " Subagent blocked by approvals "},
      {"full_transcript", "Status: blocked by approvals\n"},
      {"diff_only", "Status: blocked by approvals\n"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.mode);
    // The return code is left at 0, so the blocked status comes from the tool messages alone and
    // replaces "completed".
    std::string r = report(ch, row.mode);
    size_t at = r.find(row.status);
    ASSERT_NE(at, std::string::npos) << r;
    // The search starts at the status, so the calls must be named after it.
    EXPECT_NE(r.find(lines, at), std::string::npos) << r;
    EXPECT_EQ(r.find("completed"), std::string::npos) << r;
  }
  // A child that stopped for another reason keeps its own word.
  EXPECT_NE(report(ch, "findings", -1420).find("Status: failed"), std::string::npos);
}

// The assistant message that only carries the read_file call has no text and gets no block of its
// own.
TEST_F(Report, FullTranscriptNamesEveryRole) {
  Child ch;
  morvek_conv_add_user(ch.c, "question");
  ch.text("answer");
  ch.call("read_file", "data");
  EXPECT_EQ(report(ch, "full_transcript"),
            "=== user ===\nquestion\n\n=== assistant ===\nanswer\n\n=== tool ===\ndata\n\n");
}

// The parent's totals are sums: 1 + 100 prompt tokens, 1 + 20 completion tokens and 1 + 2 rounds.
// Without a resume_id, finish saves the child under a new id and appends that id to the text.
TEST_F(Report, FinishMergesUsageAndAppendsTheTranscriptId) {
  testkit::TempDir home;
  const char *old = getenv("HOME");
  std::string saved = old ? old : "";
  setenv("HOME", home.path().c_str(), 1);
  Child ch;
  morvek_conv_add_user(ch.c, "go");
  ch.text("done");
  morvek_conv_merge_usage(ch.c, 100, 20, 3, 4, 2, 100);
  morvek_conv_t *parent = morvek_conv_new();
  morvek_conv_merge_usage(parent, 1, 1, 0, 0, 1, 1);
  morvek_subagent_request_t req{};
  req.prompt = "go";
  req.output_mode = "findings";
  morvek_mutex_ptr mu(morvek_mutex_new(0));
  uint8_t err = 1;
  const char *text = nullptr;
  ASSERT_EQ(morvek_subagent_finish(a, parent, ch.c, &req, 0, &err, &text, mu.get()), 0);
  EXPECT_EQ(morvek_conv_prompt_tokens(parent), 101);
  EXPECT_EQ(morvek_conv_completion_tokens(parent), 21);
  EXPECT_EQ(morvek_conv_round_count(parent), 3);
  std::string t = text;
  size_t at = t.find("\n---\nTranscript ID: ");
  ASSERT_NE(at, std::string::npos) << t;
  // The marker searched for is 20 characters long, and the id after it is 36.
  std::string id = t.substr(at + 20, 36);
  EXPECT_NE(t.find("(Use resume_id=\"" + id + "\" to resume this subagent)"), std::string::npos);
  // Loading by the printed id proves that the id names a saved transcript holding both messages.
  morvek_transcript_t *tr = morvek_transcript_new(a);
  ASSERT_EQ(morvek_transcript_load(tr, id.c_str()), 0);
  ASSERT_EQ(tr->message_count, 2u);
  EXPECT_STREQ(tr->messages[1].content, "done");
  if (old) setenv("HOME", saved.c_str(), 1);
  morvek_conv_free(parent);
}

// Explore gets the absent, the empty and the named phase plus the bare 3, which makes 4. "review"
// is counted as other and is what turns all_known to 0.
TEST(SubagentHelpers, PhaseCounts) {
  morvek_arena_ptr a(morvek_arena_new(0));
  const morvek_json_value_t *v = nullptr;
  const char *text = R"([{"prompt":"a"},{"phase":""},{"phase":"explore"},{"phase":"execute"},{"phase":"review"},3])";
  ASSERT_EQ(morvek_json_parse(text, 0, a.get(), &v), 0);
  morvek_subtask_phases_t ph;
  morvek_subtask_phase_counts(&ph, v);
  EXPECT_EQ(ph.present, 1);
  EXPECT_EQ(ph.count, 6u);
  EXPECT_EQ(ph.explore, 4u);  // a member that is absent (3 has none) counts as explore
  EXPECT_EQ(ph.execute, 1u);
  EXPECT_EQ(ph.other, 1u);
  EXPECT_EQ(ph.all_known, 0);
  morvek_subtask_phase_counts(&ph, nullptr);
  EXPECT_EQ(ph.present, 0);
  EXPECT_EQ(ph.count, 0u);
}

// A null name or tool is skipped without leaving a stray comma, and a quote inside a name is
// escaped.
TEST(SubagentHelpers, ListFragmentsStayInTheirBuffers) {
  char t[384], p[512];
  const char *names[] = {"read_file", nullptr, "a\"b"};
  morvek_subagent_tool_kind_t pairs[] = {{"bash", "exec"}, {nullptr, "x"}, {"grep", "read"}};
  morvek_subagent_list_fragments(names, 3, pairs, 3, t, p);
  EXPECT_STREQ(t, "\"read_file\",\"a\\\"b\"");
  EXPECT_STREQ(p, "{\"tool\":\"bash\",\"kind\":\"exec\"},{\"tool\":\"grep\",\"kind\":\"read\"}");
  // Quoted, three such names and their commas take 308 bytes and a fourth would need 411, over the
  // 384 available. The list must therefore stop between items, which the JSON checks below
  // confirm.
  std::string longname(100, 'n');
  std::vector<const char *> many(20, longname.c_str());
  std::vector<morvek_subagent_tool_kind_t> mp(20, {longname.c_str(), "k"});
  morvek_subagent_list_fragments(many.data(), many.size(), mp.data(), mp.size(), t, p);
  EXPECT_LE(strlen(t), 383u);
  EXPECT_LE(strlen(p), 511u);
  morvek_arena_ptr a(morvek_arena_new(0));
  std::string list = "[" + std::string(t) + "]", objs = "[" + std::string(p) + "]";
  EXPECT_TRUE(morvek_json_valid(list.c_str(), list.size())) << list;
  EXPECT_TRUE(morvek_json_valid(objs.c_str(), objs.size())) << objs;
}

// A zeroed struct is a valid empty buffer, and length 0 means the text is measured. The second
// append needs 3 + 5000 + 2 bytes plus the terminator, so the capacity goes from 4096 to 8192.
TEST(SubagentHelpers, BufferGrowsByDoubling) {
  morvek_agent_buf_t b{};
  EXPECT_EQ(morvek_agent_buf_append(&b, "abc", 0), 0);
  EXPECT_EQ(b.cap, 4096u);
  std::string big(5000, 'x');
  EXPECT_EQ(morvek_agent_buf_appendf(&b, "%s-%d", big.c_str(), 7), 0);
  EXPECT_EQ(b.cap, 8192u);
  EXPECT_EQ(std::string(b.data), "abc" + big + "-7");
  morvek_agent_buf_free(&b);
  EXPECT_EQ(b.data, nullptr);
}

}  // namespace
