# Compiles the built-in English table (en.lang) into the core library: the file's
# bytes become an array in a generated source, rebuilt when the table changes.
# Included from core/CMakeLists.txt after the core library is declared.
set(_lang_table ${CMAKE_SOURCE_DIR}/assets/lang/en.lang)
set(_lang_script ${CMAKE_SOURCE_DIR}/assets/lang/EmbedLangTable.cmake)
set(_lang_source ${CMAKE_CURRENT_BINARY_DIR}/BuiltinLangTable.cpp)
add_custom_command(
  OUTPUT ${_lang_source}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${_lang_table} -DOUTPUT=${_lang_source} -P ${_lang_script}
  DEPENDS ${_lang_table} ${_lang_script}
  COMMENT "Embedding the built-in language table"
  VERBATIM)
target_sources(core PRIVATE ${_lang_source})

# The English table is also installed as the language file "LangENx32.dll" in the
# "Lang" folder beside the program, as every language is. Its texts are plain UTF-8,
# so that copy says code page 65001.
file(READ ${_lang_table} _lang_text)
string(REPLACE "\n8 \"1252\"\n" "\n8 \"65001\"\n" _lang_text "${_lang_text}")
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/LangENx32.dll.tmp "${_lang_text}")
configure_file(${CMAKE_CURRENT_BINARY_DIR}/LangENx32.dll.tmp ${CMAKE_BINARY_DIR}/Lang/LangENx32.dll COPYONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_lang_table})
