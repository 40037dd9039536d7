# Writes the order in which the desktop road loads the modules' shared libraries ahead of the
# modules themselves: every library after the libraries it needs, the window shell's first.
#
#   cmake -DMODULES=<module;...> -DREADELF=<readelf> -DOUTPUT=<file.cpp> -P load_order.cmake
#
# The dynamic loader binds each symbol of a library it loads by searching, in order, every library
# of the global scope and every library of the one being opened. Loading the shell's toolkit (about
# 170 libraries) in one open, after the application module has put its own 65 in the global scope,
# made each of its hundreds of thousands of symbols pass through both lists; loaded one by one in
# this order, each library is bound against no more than the libraries it needs, at a third of the
# cost. The names are the libraries' own (sonames), resolved at run time as the modules resolve them;
# the file is rewritten only when the order changes, so that the executable is not linked again
# after every change of a module.
cmake_minimum_required(VERSION 3.25)

set(paths)
foreach(module IN LISTS MODULES)
  execute_process(COMMAND ldd ${module} OUTPUT_VARIABLE listing RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "ldd could not list the libraries of ${module}")
  endif()
  string(REPLACE "\n" ";" lines "${listing}")
  foreach(line IN LISTS lines)
    # "	libfoo.so.1 => /usr/lib/libfoo.so.1 (0x…)"; the vDSO and the loader have no "=>".
    if(line MATCHES "^[ \t]*([^ \t]+) => (/[^ \t]+)")
      string(MAKE_C_IDENTIFIER "${CMAKE_MATCH_1}" key)
      if(NOT DEFINED path_${key})
        set(path_${key} ${CMAKE_MATCH_2})
        list(APPEND paths ${CMAKE_MATCH_2})
      endif()
    endif()
  endforeach()
endforeach()

# What each module and library needs, in its own order, from one readelf run over all of them.
execute_process(COMMAND ${READELF} -d ${MODULES} ${paths} OUTPUT_VARIABLE dynamic RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "readelf could not read the libraries of ${MODULES}")
endif()
string(REPLACE "\n" ";" lines "${dynamic}")
set(file_key)
foreach(line IN LISTS lines)
  if(line MATCHES "^File: (.+)$")
    string(MAKE_C_IDENTIFIER "${CMAKE_MATCH_1}" file_key)
    set(needs_${file_key})
  elseif(line MATCHES "\\(NEEDED\\)[ \t]+Shared library: \\[([^]]+)\\]")
    list(APPEND needs_${file_key} ${CMAKE_MATCH_1})
  endif()
endforeach()

function(visit name)
  get_property(seen GLOBAL PROPERTY load_order_seen)
  string(MAKE_C_IDENTIFIER "${name}" key)
  if(name IN_LIST seen OR NOT DEFINED path_${key})
    return()
  endif()
  set_property(GLOBAL APPEND PROPERTY load_order_seen ${name})
  string(MAKE_C_IDENTIFIER "${path_${key}}" file_key)
  foreach(needed IN LISTS needs_${file_key})
    visit(${needed})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY load_order ${name})
endfunction()

set_property(GLOBAL PROPERTY load_order_seen)
set_property(GLOBAL PROPERTY load_order)
foreach(module IN LISTS MODULES)
  string(MAKE_C_IDENTIFIER "${module}" file_key)
  foreach(needed IN LISTS needs_${file_key})
    visit(${needed})
  endforeach()
endforeach()
get_property(order GLOBAL PROPERTY load_order)

set(rows "")
foreach(name IN LISTS order)
  string(APPEND rows "    \"${name}\",\n")
endforeach()
set(text "// Written by apps/desktop/tools/load_order.cmake from the built modules: do not edit.\n")
string(APPEND text "#include \"modules.h\"\n\nnamespace quorbelin::desktop::modules {\n\n")
if(rows STREQUAL "")
  string(APPEND text "std::span<const char* const> library_order() { return {}; }\n")
else()
  string(APPEND text "namespace {\nconstexpr const char* kOrder[] = {\n${rows}};\n}  // namespace\n\n")
  string(APPEND text "std::span<const char* const> library_order() { return kOrder; }\n")
endif()
string(APPEND text "\n}  // namespace quorbelin::desktop::modules\n")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} before)
  if(before STREQUAL text)
    return()
  endif()
endif()
file(WRITE ${OUTPUT} "${text}")
