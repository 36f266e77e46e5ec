# oxvane_embed(<target> FUNCTION <cxx name> DIR <dir> [DEPENDS files...])
#
# Compiles every file below DIR into <target> as read-only data (through the
# assembler's .incbin) and defines `const oxvane::embed::Tree& <cxx name>()`,
# declared by the caller. The generated source is rewritten only when the file
# list or a file's content changed, so unchanged trees cost nothing on rebuild.
function(oxvane_embed target)
  cmake_parse_arguments(ARG "" "FUNCTION;DIR" "DEPENDS" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embed_${ARG_FUNCTION}.cpp)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${ARG_DIR}/*)
  # A removed file makes no dependency newer: the listing, rewritten only
  # when it changes, is what tells the build that the tree lost one.
  set(listing ${CMAKE_CURRENT_BINARY_DIR}/embed_${ARG_FUNCTION}.files)
  string(REPLACE ";" "\n" names "${files}")
  file(CONFIGURE OUTPUT ${listing} CONTENT "${names}\n" @ONLY)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DDIR=${ARG_DIR} -DOUT=${out} -DFUNCTION=${ARG_FUNCTION}
            -P ${CMAKE_SOURCE_DIR}/cmake/embed_gen.cmake
    DEPENDS ${files} ${listing} ${ARG_DEPENDS} ${CMAKE_SOURCE_DIR}/cmake/embed_gen.cmake
    COMMENT "Embedding ${ARG_DIR}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
