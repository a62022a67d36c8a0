# Fails when a Windows program has a thread_local object with a destructor, that is when it links
# __cxa_thread_atexit. With mingw-w64's emulated TLS such an object is destroyed at thread exit
# after its storage has been freed (the agent once crashed so at the end of every download).
#   cmake -DNM=<nm of the toolchain> -DPROGRAMS=<a.exe;b.exe> -P no_thread_exit_destructors.cmake
foreach(program IN LISTS PROGRAMS)
  execute_process(COMMAND ${NM} ${program} OUTPUT_VARIABLE symbols ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} ${program}: ${err}")
  endif()
  # Without its symbol table a program cannot be checked: a stripped one is no pass.
  if(NOT symbols MATCHES "[ \t](w)?main\n")
    message(FATAL_ERROR "${program} has no symbol table to check")
  endif()
  if(symbols MATCHES "__cxa_thread_atexit")
    message(FATAL_ERROR "${program} has thread_local objects with destructors; their callers: "
      "objdump -d ${program} | grep -B12 'call.*<__cxa_thread_atexit>'")
  endif()
  message(STATUS "${program}: no thread_local object with a destructor")
endforeach()
