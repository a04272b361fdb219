# The page's asset table, shared by the window and dropwave-signal: the files of the page folder
# (every file under it, found again whenever one is added or removed) and, with LIBS, the
# libraries it loads from vendor/, compiled into a C++ table by dropwave-embed-assets.
#
#   dropwave_asset_table(OUTPUT file.cpp HEADER include/of/AssetEntry.hpp NAMESPACE ns [RAW] [LIBS])
#
# RAW keeps the bytes as they are; otherwise each file is stored as one Brotli stream.
include_guard(GLOBAL)

find_package(PkgConfig REQUIRED)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET GLOBAL libbrotlienc libbrotlidec)

set(DROPWAVE_PAGE_DIR ${PROJECT_SOURCE_DIR}/src CACHE PATH "Folder of the page files")

# Build-time tool: files -> C++ table (Brotli or raw), with each file's content type and ETag.
add_executable(dropwave-embed-assets ${PROJECT_SOURCE_DIR}/host/tools/embed_assets.cpp)
target_include_directories(dropwave-embed-assets PRIVATE ${PROJECT_SOURCE_DIR}/host/tools)
target_link_libraries(dropwave-embed-assets PRIVATE PkgConfig::BROTLI Boost::headers)

# KEY=FILE arguments for the tool, and the files they read.
function(dropwave_page_asset_args out_args out_deps with_libs)
  file(GLOB_RECURSE page_files CONFIGURE_DEPENDS RELATIVE ${DROPWAVE_PAGE_DIR} ${DROPWAVE_PAGE_DIR}/*)
  list(SORT page_files)
  set(args)
  foreach(f ${page_files})
    list(APPEND args "/${f}=${DROPWAVE_PAGE_DIR}/${f}")
  endforeach()
  if(with_libs)
    set(NM ${PROJECT_SOURCE_DIR}/node_modules)
    if(NOT EXISTS ${NM}/socket.io-client/dist/socket.io.min.js)
      message(FATAL_ERROR "node_modules is missing: run scripts/setup (or npm ci --offline) first")
    endif()
    # One Montserrat stylesheet for the three weights, pointing at the woff2 files only.
    set(montserrat_css ${CMAKE_BINARY_DIR}/page-assets/montserrat.css)
    set(css "")
    foreach(w 400 600 700)
      file(READ ${NM}/@fontsource/montserrat/latin-${w}.css part)
      string(REGEX REPLACE ", url\\([^)]*\\.woff\\) format\\('woff'\\)" "" part "${part}")
      string(APPEND css "${part}\n")
      list(APPEND args "/vendor/montserrat/files/montserrat-latin-${w}-normal.woff2=${NM}/@fontsource/montserrat/files/montserrat-latin-${w}-normal.woff2")
    endforeach()
    file(CONFIGURE OUTPUT ${montserrat_css} CONTENT "${css}")
    list(APPEND args
      "/vendor/montserrat/montserrat.css=${montserrat_css}"
      "/vendor/socket.io/socket.io.min.js=${NM}/socket.io-client/dist/socket.io.min.js"
      "/vendor/qrcode-generator/qrcode.js=${NM}/qrcode-generator/dist/qrcode.mjs"
      "/vendor/fontawesome/css/all.min.css=${NM}/@fortawesome/fontawesome-free/css/all.min.css")
    foreach(font fa-brands-400 fa-regular-400 fa-solid-900 fa-v4compatibility)
      list(APPEND args "/vendor/fontawesome/webfonts/${font}.woff2=${NM}/@fortawesome/fontawesome-free/webfonts/${font}.woff2"
                       "/vendor/fontawesome/webfonts/${font}.ttf=${NM}/@fortawesome/fontawesome-free/webfonts/${font}.ttf")
    endforeach()
  endif()
  set(deps)
  foreach(a ${args})
    string(REGEX REPLACE "^[^=]*=" "" f "${a}")
    list(APPEND deps ${f})
  endforeach()
  list(REMOVE_DUPLICATES deps)
  set(${out_args} ${args} PARENT_SCOPE)
  set(${out_deps} ${deps} PARENT_SCOPE)
endfunction()

function(dropwave_asset_table)
  cmake_parse_arguments(T "RAW;LIBS" "OUTPUT;HEADER;NAMESPACE" "" ${ARGN})
  dropwave_page_asset_args(args deps "${T_LIBS}")
  set(flags --header ${T_HEADER} --namespace ${T_NAMESPACE})
  if(T_RAW)
    list(APPEND flags --raw)
  endif()
  add_custom_command(OUTPUT ${T_OUTPUT}
    COMMAND dropwave-embed-assets ${flags} ${T_OUTPUT} ${args}
    DEPENDS dropwave-embed-assets ${deps}
    COMMENT "Embedding the page into ${T_OUTPUT}"
    VERBATIM)
endfunction()
