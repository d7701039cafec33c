/*
 * Hands the arguments to Main and returns its exit status unchanged.
 */
#include "app/commands.h"

int main(int argc, char** argv) { return edge::app::Main(argc, argv); }
