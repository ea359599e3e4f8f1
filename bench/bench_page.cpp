// The page in a real browser: runs bench/page.mjs with node against the
// program built beside this benchmark, with this benchmark's arguments (see
// that file for what is measured).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
  setenv("QUILLOT_APP", QUILLOT_APP, 1);
  std::vector<char*> args = {const_cast<char*>("node"), const_cast<char*>(QUILLOT_SOURCE_DIR "/bench/page.mjs")};
  args.insert(args.end(), argv + 1, argv + argc);
  args.push_back(nullptr);
  execvp("node", args.data());
  std::perror("bench_page: node");
  return 1;
}
