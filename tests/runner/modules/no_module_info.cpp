// A shared object that is no module: it exports a function but no module_info.
extern "C" int notAModule() {
    return 0;
}
