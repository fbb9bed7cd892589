// The administrative command-line client bvtadmc (see admin/kxadm.h).
#include "admin/kxadm.h"

int main(int argc, char** argv) { return admMain(argc, argv); }
