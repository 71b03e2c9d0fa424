// mkupfw: packs payloads into an upgrade image for update.
#include "tools/upfw_pack.h"

int main(int argc, char** argv) { return mkupfw::run(argc, argv); }
