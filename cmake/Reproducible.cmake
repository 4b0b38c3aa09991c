# Builds of the same commit in different directories must give byte-identical binaries, so
# that anyone can check a published package against the source. The directories of the source
# and build trees are the only inputs that differ between two such builds: they are written
# as fixed names into debug information, __FILE__ and source locations.
#
# Both mappings are given; GCC and clang try the last one first, and the build tree is often
# inside the source tree, so the build tree comes last. The sanitizer tree is never packaged
# and keeps real paths, which its reports and a debugger can open.

include_guard(GLOBAL)
include(CheckCXXCompilerFlag)

check_cxx_compiler_flag(-ffile-prefix-map=/a=b CORVANE_HAS_FILE_PREFIX_MAP)
if(CORVANE_HAS_FILE_PREFIX_MAP AND NOT CORVANE_SANITIZE AND NOT CORVANE_FUZZ)
  add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}=corvane
                      -ffile-prefix-map=${CMAKE_BINARY_DIR}=corvane-build)
endif()
