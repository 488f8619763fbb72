// Force-included into every translation unit of the project (see CMakeLists.txt).
// The binding runtime declares its namespace hidden, and the compiler would hide every function
// that takes one of its types; the shared library must still export ours to the modules.
#pragma GCC visibility push(default)
