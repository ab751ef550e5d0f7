# Writes the C++ table of the WGSL library: every .wgsl file under SHADER_DIR,
# by its path relative to that folder, as a raw string literal. Run as
#   cmake -DSHADER_DIR=... -DOUTPUT=... -P embed_shaders.cmake
# The file is rewritten only when its text changes, so that an unchanged
# library does not rebuild the renderer.

file(GLOB_RECURSE files RELATIVE ${SHADER_DIR} ${SHADER_DIR}/*.wgsl)
list(SORT files)

set(delimiter "tarnwick_wgsl")
set(body "")
foreach(path ${files})
  file(READ ${SHADER_DIR}/${path} text)
  string(FIND "${text}" ")${delimiter}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${path} contains the embedding delimiter )${delimiter}\"")
  endif()
  string(APPEND body "    {\"${path}\", R\"${delimiter}(${text})${delimiter}\"},\n")
endforeach()
list(LENGTH files count)

set(content "// Generated from the shaders/ folder by cmake/embed_shaders.cmake. Do not edit.
#include <array>

#include \"tarnwick/render/shaders.h\"

namespace tarnwick::render::shaders {
namespace {
const std::array<ShaderFile, ${count}> files{{
${body}}};
}  // namespace

std::span<const ShaderFile> library() { return files; }

}  // namespace tarnwick::render::shaders
")

if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE ${OUTPUT} "${content}")
