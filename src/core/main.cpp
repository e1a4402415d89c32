/*
 * Hands the arguments and exit status to forwarderMain.
 */
#include "core/forwarder.h"

int main(int argc, char** argv) { return forwarderMain(argc, argv); }
