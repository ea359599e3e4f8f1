// Builds the completion catalogue: checks every command's source file and
// writes the catalogue as compact JSON, printing its counts.
//   catalogue SOURCE_FOLDER OUTPUT.json
#include <cstdio>
#include <fstream>

#include "gui/tools/catalogue.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: catalogue SOURCE_FOLDER OUTPUT.json\n");
    return 2;
  }
  std::vector<std::string> problems;
  auto all = catalogue::Build(argv[1], problems);
  for (const auto& p : problems) std::fprintf(stderr, "catalogue: %s\n", p.c_str());
  if (!problems.empty()) return 1;
  std::string text = all.dump();
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) {
    std::fprintf(stderr, "catalogue: cannot write %s\n", argv[2]);
    return 1;
  }
  auto c = catalogue::Count(all);
  std::printf("catalogue: %zu commands, %zu subcommands, %zu options (%zu on commands, %zu on subcommands), %zu bytes\n",
              c.commands, c.subcommands, c.options, c.commandOptions, c.subcommandOptions, text.size());
  return 0;
}
