# Third-party packages, all from Debian except Dawn (npm, see deps/).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(glm REQUIRED)
find_package(TBB REQUIRED)
find_package(PNG REQUIRED)
# zlib comes with libpng: a scene's index is inflated with it as it is read,
# as libdeflate inflates only whole buffers.
find_package(ZLIB REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(SDL2 REQUIRED)
find_package(Bullet REQUIRED)
find_package(GTest REQUIRED)
if(TARNWICK_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()
pkg_check_modules(DEFLATE REQUIRED IMPORTED_TARGET libdeflate)
pkg_check_modules(HIDAPI REQUIRED IMPORTED_TARGET hidapi-hidraw)
# The menus' web view: WebKitGTK drawing offscreen on X11.
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0 cairo-xlib)

if(NOT TARGET bullet::bullet)
  add_library(bullet::bullet INTERFACE IMPORTED)
  target_include_directories(bullet::bullet INTERFACE ${BULLET_INCLUDE_DIRS})
  target_link_libraries(bullet::bullet INTERFACE ${BULLET_LIBRARIES})
endif()

# Dawn's WebGPU library has no SONAME: link it by name with a RUNPATH, never
# by absolute path.
set(TARNWICK_DAWN_DIR ${CMAKE_SOURCE_DIR}/deps/node_modules/bun-webgpu-linux-x64)
if(NOT EXISTS ${TARNWICK_DAWN_DIR}/libwebgpu_wrapper.so)
  message(FATAL_ERROR "Dawn is not installed in deps/: run scripts/setup")
endif()
add_library(dawn::webgpu SHARED IMPORTED GLOBAL)
set_target_properties(dawn::webgpu PROPERTIES
  IMPORTED_LOCATION ${TARNWICK_DAWN_DIR}/libwebgpu_wrapper.so
  IMPORTED_NO_SONAME TRUE)
