// The page in a real browser: runs bench/page.mjs with node against the
// program built beside this benchmark (see that file for what is measured).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main() {
  setenv("QUILLOT_APP", QUILLOT_APP, 1);
  execlp("node", "node", QUILLOT_SOURCE_DIR "/bench/page.mjs", static_cast<char*>(nullptr));
  std::perror("bench_page: node");
  return 1;
}
