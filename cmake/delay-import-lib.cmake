# Makes a delay-import library for one system DLL out of mingw-w64's ordinary import library:
#   cmake -DNM=... -DDLLTOOL=... -DSTYLE=gnu -DIMPORT_LIB=libwinhttp.a -DDLL=winhttp.dll
#         -DOUT=libx.a -P this
# STYLE gnu: binutils dlltool makes a delay-import library, for GNU ld. STYLE llvm: llvm-dlltool
# makes a short-format import library, which lld turns into delay imports with --delayload.
# Every function of the import library goes into the .def, so code that starts using another
# function of the DLL is delay-loaded too. Data exports (an __imp_ symbol without a code thunk)
# are left out: they cannot be delay-loaded, and a use of one then falls through to the ordinary
# import library, where the import-table check of the built executable reports it.
foreach(var NM DLLTOOL STYLE IMPORT_LIB DLL OUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "delay-import-lib: ${var} is not set")
  endif()
endforeach()

execute_process(COMMAND ${NM} -g --defined-only ${IMPORT_LIB}
  OUTPUT_VARIABLE symbols RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "delay-import-lib: ${NM} failed on ${IMPORT_LIB}")
endif()

string(REGEX MATCHALL "[0-9a-fA-F]+ I __imp_[A-Za-z0-9_@]+" imports "${symbols}")
set(def "LIBRARY ${DLL}\nEXPORTS\n")
set(count 0)
foreach(line IN LISTS imports)
  string(REGEX REPLACE ".* I __imp_" "" name "${line}")
  string(REGEX MATCH "[0-9a-fA-F]+ T ${name}\n" thunk "${symbols}")
  if(thunk)
    string(APPEND def "  ${name}\n")
    math(EXPR count "${count} + 1")
  endif()
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "delay-import-lib: no functions found in ${IMPORT_LIB}")
endif()

get_filename_component(stem ${OUT} NAME_WE)
get_filename_component(dir ${OUT} DIRECTORY)
file(WRITE ${dir}/${stem}.def "${def}")
if(STYLE STREQUAL "gnu")
  set(args --input-def ${dir}/${stem}.def --dllname ${DLL} --output-delaylib ${OUT})
elseif(STYLE STREQUAL "llvm")
  set(args -m i386:x86-64 -d ${dir}/${stem}.def -D ${DLL} -l ${OUT})
else()
  message(FATAL_ERROR "delay-import-lib: STYLE is gnu or llvm, not ${STYLE}")
endif()
execute_process(COMMAND ${DLLTOOL} ${args} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "delay-import-lib: ${DLLTOOL} failed for ${DLL}")
endif()
