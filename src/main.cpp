#include "app/app.hpp"

int main(int argc, char** argv) { return tre::run_app(argc, argv); }
