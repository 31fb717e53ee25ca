/*
 * Hands control to run() and exits with 0 once it returns.
 */
#include "lib/app.hpp"

int main() { vl::lib::run(); }
