// Library identity; the kernels live in their own files beside this one.
namespace tessarine_kernels {
const char* library_name() { return "tessarine-kernels"; }
}  // namespace tessarine_kernels
