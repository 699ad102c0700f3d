// The command-line host.
#include <cstdio>

int main(int argc, char** argv) {
  std::fprintf(stderr, "tolum: the command-line host cannot load plug-ins yet\n");
  return 2;
}
