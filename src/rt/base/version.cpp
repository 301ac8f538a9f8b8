// Placeholder translation unit: the pure C++ runtime grows here (decoders, writers).
namespace rt::base {
int abi_version() { return 1; }
}  // namespace rt::base
