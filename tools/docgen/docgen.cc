// corvane-docgen: writes the manual page and the shell completions of this build, made from
// the same command table, flag sets and help texts the program itself uses.
//
// Usage: corvane-docgen OUTDIR [DATE]
// Writes OUTDIR/corvane.1, OUTDIR/corvane.bash, OUTDIR/_corvane and OUTDIR/corvane.fish.

#include <cstdio>
#include <fstream>
#include <string>

#include "build_info.h"
#include "cli/docs/completion.h"
#include "cli/docs/doc_model.h"
#include "cli/docs/man_page.h"

namespace {

bool WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  if (!out) {
    std::fprintf(stderr, "corvane-docgen: cannot write %s\n", path.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace corvane::cli::docs;
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: corvane-docgen OUTDIR [DATE]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const std::string date = argc == 3 ? argv[2] : "";
  const ProgramDoc program =
      CollectProgramDoc(corvane::BuildDefaultBaseURL(), corvane::BuildVersion());
  const bool ok = WriteFile(dir + "/corvane.1", ManPage(program, date)) &&
                  WriteFile(dir + "/corvane.bash", BashCompletion(program)) &&
                  WriteFile(dir + "/_corvane", ZshCompletion(program)) &&
                  WriteFile(dir + "/corvane.fish", FishCompletion(program));
  return ok ? 0 : 1;
}
