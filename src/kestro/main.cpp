#include "kestro/service.h"

int main(int argc, char** argv) { return kestro_main(argc, argv); }
