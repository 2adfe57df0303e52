// Started by desktop files in workspace tests: writes its remaining arguments, one per
// line, to the file named first, so a test sees that (and with what) it was launched.
#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::FILE* file = std::fopen(argv[1], "w");
  if (!file) return 1;
  std::fprintf(file, "launched\n");
  for (int i = 2; i < argc; ++i) std::fprintf(file, "%s\n", argv[i]);
  std::fclose(file);
  return 0;
}
