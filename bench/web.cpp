// Web tool benchmarks against their peers in the same run:
//  - HTML to text of a 2 MiB page against sed -E 's/<[^>]*>/ /g' on the same file;
//  - web_save of a 64 MiB body from the loopback fixture against curl -s -o FILE.
// Prints both times and the ratio morvek/peer (at most 1 for HTML, at most 2
// for web_save is the target).
// Usage: bench_web [MiB for web_save, default 64]
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "bench.h"
#include "net/netpolicy.h"
#include "runtime/json/json.h"
#include "tools/families.h"
#include "tools/framework/tool.h"
#include "tools/web/web.h"

namespace {

int run(const std::string &cmd) { return system(cmd.c_str()); }

// A page of ordinary markup: paragraphs with inline tags and entities, a
// script and a style block every few kilobytes, comments now and then.
std::string make_page(size_t size) {
  std::string p = "<!DOCTYPE html><html><head><title>Bench</title></head><body>\n";
  for (int i = 0; p.size() < size; i++) {
    p += "<div class=\"row\"><p>Paragraph " + std::to_string(i) +
         " with <b>bold</b>, <a href=\"/link/" + std::to_string(i) + "\">a link</a> &amp; an entity&nbsp;here.</p>\n";
    if (i % 20 == 0) p += "<script>var x" + std::to_string(i) + " = '<p>not text</p>';</script>\n";
    if (i % 30 == 0) p += "<style>.row { margin: 0 }</style><!-- a comment -->\n";
    p += "</div>\n";
  }
  return p + "</body></html>\n";
}

double save_once(const morvek_tool_def_t *t, const std::string &args) {
  morvek_arena_ptr a(morvek_arena_new(0));
  const morvek_json_value_t *v = nullptr;
  morvek_json_parse(args.c_str(), args.size(), a.get(), &v);
  morvek_harness_config_t cfg{};
  morvek_tool_output_t out{};
  auto t0 = bench::clk::now();
  int rc = t->handler(v, a.get(), &cfg, &out, t->user_data);
  double s = bench::seconds_since(t0);
  if (rc != 0) fprintf(stderr, "web_save failed: %s\n", out.text ? out.text : "");
  return s;
}

}  // namespace

int main(int argc, char **argv) {
  uint64_t mib = argc > 1 ? strtoull(argv[1], nullptr, 10) : 64;
  if (run("command -v curl >/dev/null && command -v sed >/dev/null && command -v python3 >/dev/null") != 0) {
    printf("needs curl, sed and python3\n");
    return 0;
  }
  signal(SIGPIPE, SIG_IGN);
  std::string src = MORVEK_BENCH_SOURCE_DIR;
  char tmpl[] = "/tmp/bench_web.XXXXXX";
  std::string dir = mkdtemp(tmpl);

  std::string page = make_page(2 << 20);
  std::string html = dir + "/page.html";
  FILE *f = fopen(html.c_str(), "wb");
  fwrite(page.data(), 1, page.size(), f);
  fclose(f);
  double m = bench::best_of(5, [&] {
    size_t n = 0;
    free(morvek_web_html_to_text(page.data(), page.size(), &n));
  });
  double s = bench::best_of(3, [&] { run("sed -E 's/<[^>]*>/ /g' '" + html + "' > /dev/null"); });
  printf("HTML to text %zu KiB   morvek %7.2f ms  sed %7.2f ms  ratio %.2f\n", page.size() >> 10, m * 1e3, s * 1e3,
         m / s);

  bench::Child fixture({"python3", src + "/tools/http_fixture.py", "--root", dir});
  morvek_netpolicy_set_allow_local(1);
  morvek_web_register();
  const morvek_tool_def_t *t = morvek_tools_find("web_save");
  std::string url = "http://127.0.0.1:" + std::to_string(fixture.port) + "/gen?n=" + std::to_string(mib << 20);
  std::string target = dir + "/body.bin";
  std::string args = "{\"url\":\"" + url + "\",\"save_to_path\":\"" + target + "\"}";
  double w = 1e300;
  for (int i = 0; i < 3; i++) w = std::min(w, save_once(t, args));
  double c = bench::best_of(3, [&] { run("curl -s -o '" + target + "' '" + url + "'"); });
  printf("web_save %llu MiB       morvek %7.1f MiB/s  curl %7.1f MiB/s  ratio %.2f\n", (unsigned long long)mib,
         mib / w, mib / c, w / c);
  run("rm -rf '" + dir + "'");
  return 0;
}
