#include <nanobind/nanobind.h>
NB_MODULE(_camera, m) { (void)m; }
