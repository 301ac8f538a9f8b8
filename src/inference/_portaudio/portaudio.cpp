#include <nanobind/nanobind.h>
NB_MODULE(_portaudio, m) { (void)m; }
