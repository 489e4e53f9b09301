// The desktop client's entry point: everything happens in the run routine.
#include "src/lib.h"

int main() {
  korvante::run();
}
