#include "app/main.h"

int main(int argc, char** argv) { return corvadine_main(argc, argv); }
