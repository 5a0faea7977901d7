// The image_convert tool through the dispatcher: its record, the exact dry
// run line (nothing written), a real conversion, the argument refusals, and
// the path policy: a credential input and an output under a deny pattern
// are refused with -1304, dry runs included, here and through remote-exec.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "image/image.h"
#include "runtime/json/json.h"
#include "tools/families.h"
#include "tools/framework/dispatch.h"
#include "tools/framework/policy.h"
#include "tools/framework/tool.h"
#include "tools/tools_env.h"

namespace {

struct ImageTool : ::testing::Test {
  ToolsEnv env;
  morvek_arena_ptr a{morvek_arena_new(0)};
  morvek_harness_config_t cfg{};
  ImageTool() {
    if (!morvek_tools_find("image_convert")) morvek_tool_image_register();
    cfg.permission_mode = MORVEK_PERM_BYPASS;
    cfg.auto_approve = 1;
    EXPECT_EQ(make_png(), 0);
  }
  // A 3 × 2 RGBA picture made by the engine itself.
  int make_png() {
    const uint8_t px[24] = {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0, 9, 9, 9, 255, 200, 100, 50, 255, 1, 2, 3, 4};
    morvek_img_t img{};
    img.width = 3, img.height = 2, img.channels = 4, img.pixels = const_cast<uint8_t *>(px);
    return morvek_img_encode_file((env.project() + "/a.png").c_str(), MORVEK_IMG_FMT_PNG, 85, &img);
  }
  struct Reply {
    int rc;
    std::string output;
  };
  Reply run(const std::string &args) {
    morvek_api_tool_call_t call{};
    call.id = "call_1";
    call.name = "image_convert";
    call.arguments = args.c_str();
    call.arguments_len = args.size();
    morvek_tool_result_t r{};
    int rc = morvek_tools_dispatch(&call, a.get(), &cfg, &r);
    return {rc, r.output ? r.output : ""};
  }
  bool exists(const std::string &name) { return access((env.project() + "/" + name).c_str(), F_OK) == 0; }
};

TEST_F(ImageTool, RecordAndSchema) {
  const morvek_tool_def_t *d = morvek_tools_find("image_convert");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->risk, 1);
  EXPECT_STREQ(d->group, "edit");
  EXPECT_FALSE(d->read_only || d->destructive || d->concurrency_safe || d->hidden);
  EXPECT_NE(d->precheck, nullptr);
  EXPECT_EQ(d->preview, nullptr);
  morvek_arena_ptr pa(morvek_arena_new(0));
  const morvek_json_value_t *schema = nullptr;
  ASSERT_EQ(morvek_json_parse(d->parameters, strlen(d->parameters), pa.get(), &schema), 0);
  EXPECT_NE(std::string(d->parameters).find(R"("required":["input_path","output_path"],"additionalProperties":false)"),
            std::string::npos);
}

TEST_F(ImageTool, DryRunReportsThePlanAndWritesNothing) {
  Reply r = run(R"({"input_path":"a.png","output_path":"b.bmp","dry_run":true,"palette_colors":16,"dither":true})");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.output, "[dry_run] image_convert: a.png (png) \xe2\x86\x92 b.bmp (bmp, quality=85, palette=16+dither)");
  EXPECT_FALSE(exists("b.bmp"));
  // The schema's enums are exact; the handler itself takes any letter case.
  const morvek_tool_def_t *d = morvek_tools_find("image_convert");
  const morvek_json_value_t *args = nullptr;
  std::string text = R"({"input_path":"a.png","output_path":"c.jpg","dry_run":true,"width":4,"height":5,)"
                     R"("quality":500,"channel_mode":"GRAY","filter":"Sepia","format":"JPG"})";
  ASSERT_EQ(morvek_json_parse(text.data(), text.size(), a.get(), &args), 0);
  morvek_tool_output_t out{};
  EXPECT_EQ(d->handler(args, a.get(), &cfg, &out, nullptr), 0);
  EXPECT_EQ(std::string(out.text),
            "[dry_run] image_convert: a.png (png) \xe2\x86\x92 c.jpg (jpeg, quality=100, resize=4x5, channels=1, "
            "filter=sepia)");
  r = run(R"({"input_path":"a.png","output_path":"c.jpg","dry_run":true,"width":0,"height":50})");
  EXPECT_EQ(r.output, "[dry_run] image_convert: a.png (png) \xe2\x86\x92 c.jpg (jpeg, quality=85)");
  EXPECT_FALSE(exists("c.jpg"));
}

TEST_F(ImageTool, ConvertsAndReportsFailures) {
  Reply r = run(R"({"input_path":"a.png","output_path":"out/../b.jpg","channel_mode":"gray"})");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.output, "image_convert: converted a.png (png) \xe2\x86\x92 out/../b.jpg (jpeg)");
  morvek_img_t img{};
  ASSERT_EQ(morvek_img_decode_file((env.project() + "/b.jpg").c_str(), a.get(), &img), 0);
  EXPECT_EQ(img.channels, 1u);
  testkit::write_file(env.project() + "/notes.txt", "plain text");
  struct Case {
    const char *args;
    int rc;
    const char *text;
  };
  const Case cases[] = {
      {R"({"output_path":"x.png"})", -1301, nullptr},  // the schema check comes first
      {R"({"input_path":"a.png","output_path":"x.png","format":"tiff"})", -1301, nullptr},
      {R"({"input_path":"a.png","output_path":"x.png","channel_mode":"cmyk"})", -1301, nullptr},
      {R"({"input_path":"a.png","output_path":"x.png","bg_color":"fff"})", -22,
       "image_convert: invalid bg_color (expected #rrggbb)"},
      {R"({"input_path":"notes.txt","output_path":"x.png"})", MORVEK_ERR_IMG_UNKNOWN_FORMAT,
       "image_convert: could not identify input image format"},
      {R"({"input_path":"a.png","output_path":"x.tiff"})", MORVEK_ERR_IMG_UNKNOWN_FORMAT,
       "image_convert: could not determine output format (specify format or use a recognized extension)"},
      {R"({"input_path":"a.png","output_path":"x.png","filter":"brightness","filter_param":300})",
       MORVEK_ERR_IMG_FILTER, "image_convert: conversion failed (rc=-1219)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args);
    Reply x = run(c.args);
    EXPECT_EQ(x.rc, c.rc);
    if (c.text) {
      EXPECT_NE(x.output.find(c.text), std::string::npos) << x.output;
    }
  }
  EXPECT_FALSE(exists("x.png"));
}

TEST_F(ImageTool, PolicyRefusesCredentialInputsAndDeniedOutputs) {
  std::string ssh = env.home() + "/.ssh";
  mkdir(ssh.c_str(), 0700);
  testkit::write_file(ssh + "/id_rsa", "-----BEGIN OPENSSH PRIVATE KEY-----\n");
  mkdir((env.project() + "/denied").c_str(), 0755);
  morvek_policy_set_path_lists(nullptr, "*/denied/*");
  for (const char *dry : {"true", "false"}) {
    SCOPED_TRACE(dry);
    Reply r = run(std::string(R"({"input_path":"~/.ssh/id_rsa","output_path":"k.png","dry_run":)") + dry + "}");
    EXPECT_EQ(r.rc, MORVEK_TOOLS_DENY) << r.output;
    r = run(std::string(R"({"input_path":"a.png","output_path":"denied/b.png","dry_run":)") + dry + "}");
    EXPECT_EQ(r.rc, MORVEK_TOOLS_DENY) << r.output;
    r = run(std::string(R"({"input_path":"/proc/self/environ","output_path":"e.png","dry_run":)") + dry + "}");
    EXPECT_EQ(r.rc, MORVEK_TOOLS_DENY) << r.output;
  }
  morvek_policy_set_path_lists(nullptr, nullptr);
  EXPECT_FALSE(exists("k.png"));
  EXPECT_FALSE(exists("denied/b.png"));
  // The handler's own checks, for a caller that skips the pre-check.
  const morvek_tool_def_t *d = morvek_tools_find("image_convert");
  morvek_policy_set_path_lists(nullptr, "*/denied/*");
  const morvek_json_value_t *args = nullptr;
  std::string text = R"({"input_path":"a.png","output_path":"denied/b.png","dry_run":true})";
  ASSERT_EQ(morvek_json_parse(text.data(), text.size(), a.get(), &args), 0);
  morvek_tool_output_t out{};
  EXPECT_EQ(d->handler(args, a.get(), &cfg, &out, nullptr), MORVEK_TOOLS_DENY);
  EXPECT_EQ(std::string(out.text).rfind("image_convert: output_path refused: ", 0), 0u) << out.text;
  morvek_policy_set_path_lists(nullptr, nullptr);
  text = R"({"input_path":"/proc/self/environ","output_path":"e.png","dry_run":true})";
  ASSERT_EQ(morvek_json_parse(text.data(), text.size(), a.get(), &args), 0);
  EXPECT_EQ(d->handler(args, a.get(), &cfg, &out, nullptr), MORVEK_TOOLS_DENY);
  EXPECT_EQ(std::string(out.text).rfind("image_convert: input_path refused: ", 0), 0u) << out.text;
  // Allowed secrets: the read rule lets the key through to the format check.
  env.set("MORVEK_READ_ALLOW_SECRETS", "1");
  Reply r = run(R"({"input_path":"~/.ssh/id_rsa","output_path":"k.png","dry_run":true})");
  EXPECT_EQ(r.rc, MORVEK_ERR_IMG_UNKNOWN_FORMAT) << r.output;
}

TEST(ImageToolRemote, CredentialInputIsRefusedThroughRemoteExec) {
  testkit::TempDir d;
  mkdir(d.file(".ssh").c_str(), 0700);
  testkit::write_file(d.file(".ssh/id_rsa"), "-----BEGIN OPENSSH PRIVATE KEY-----\n");
  // Allow mode: only the tool's own pre-check can refuse. The configuration
  // lives in a folder of its own (its folder is a guarded area for writes).
  mkdir(d.file("cfg").c_str(), 0755);
  testkit::write_file(d.file("cfg/config"), "api_base = http://127.0.0.1:9/v1\napi_key = k\npermission_mode = allow\n");
  const uint8_t px[3] = {1, 2, 3};
  morvek_img_t img{};
  img.width = img.height = 1, img.channels = 3, img.pixels = const_cast<uint8_t *>(px);
  ASSERT_EQ(morvek_img_encode_file(d.file("a.png").c_str(), MORVEK_IMG_FMT_PNG, 85, &img), 0);
  std::string cmd = "cd " + testkit::shell_quote(d.path()) + " && env -u MORVEK_YES HOME=" +
                    testkit::shell_quote(d.path()) + " MORVEK_CONFIG_PATH=" + testkit::shell_quote(d.file("cfg/config")) +
                    " " + testkit::shell_quote(testkit::morvek_bin()) + " --auto-approve remote-exec";
  for (const char *dry : {"true", "false"}) {
    testkit::RunResult r = testkit::run_shell(
        cmd, std::string(R"({"name":"image_convert","arguments":{"input_path":"~/.ssh/id_rsa","output_path":"k.png","dry_run":)") +
                 dry + "}}");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"error\":true"), std::string::npos) << r.out;
    EXPECT_TRUE(r.out.find("PERMISSION_DENIED") != std::string::npos || r.out.find("TOOL_ERROR") != std::string::npos)
        << r.out;
  }
  EXPECT_NE(access(d.file("k.png").c_str(), F_OK), 0);
  testkit::RunResult ok = testkit::run_shell(
      cmd, R"({"name":"image_convert","arguments":{"input_path":"a.png","output_path":"b.jpg"}})");
  EXPECT_NE(ok.out.find("\"error\":false"), std::string::npos) << ok.out << ok.err;
  EXPECT_EQ(access(d.file("b.jpg").c_str(), F_OK), 0);
}

}  // namespace
