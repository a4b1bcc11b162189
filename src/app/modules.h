#pragma once
// Loadable modules: the shared objects of the module directory (-m) whose
// names end in ".so". A module "libfoo.so" (or "foo.so") is named foo; its
// section schema is foo.xml in the same directory and stands in for the
// section schema while its entry point, "foo_load" (no arguments, returns
// bool), runs. The entry point builds the module's sections and registers
// its handlers through the symbols the daemon exports; it returns true to
// stay loaded.

// Loads every module of the module directory, in directory order.
void modules_load();
// Loads one module; 1 when it stays loaded. A module that fails or declines
// leaves nothing registered and is closed.
int module_load(const char* name, const char* library, const char* schema);
