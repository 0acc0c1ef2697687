# Compiler flags shared by every target of ours (third-party code gets its own in Deps.cmake).
add_library(orv_flags INTERFACE)
target_compile_options(orv_flags INTERFACE
  -Wall -Wextra -Wpedantic -Werror -Wno-missing-field-initializers
  $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>)
# fmt without the C++ locale: nothing of ours formats by locale, and its use would link the library's whole locale
# machinery (every facet, for narrow and wide characters) into each program.
target_compile_definitions(orv_flags INTERFACE FMT_HEADER_ONLY=1 FMT_STATIC_THOUSANDS_SEPARATOR=',')

if(ORV_TARGET STREQUAL "windows")
  # Windows 10 and later; wide Win32 calls only; dwarf-4 so that the system's debug help names our frames. PE
  # keeps no compressed debug sections, so the programs carry line tables only: frames still show function, file and
  # line, and a test program stays a tenth of its full-debug size.
  target_compile_definitions(orv_flags INTERFACE _WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE
                                                 WIN32_LEAN_AND_MEAN NOMINMAX)
  target_compile_options(orv_flags INTERFACE -gdwarf-4 -g1)
  target_link_options(orv_flags INTERFACE -static -static-libgcc -static-libstdc++)
  if(ORV_RELEASE)
    # What ships carries only what it calls: each function and datum in a section of its own, which the linker
    # drops when nothing reaches it, and the whole program optimised at link time.
    target_compile_options(orv_flags INTERFACE -ffunction-sections -fdata-sections -flto=auto)
    target_link_options(orv_flags INTERFACE -Wl,--gc-sections -flto=auto)
  endif()
  set(ORV_WINDOWS ON)
else()
  set(ORV_WINDOWS OFF)
  # Debug sections take most of an object and of a linked test program; compressed, a full build fits a much smaller
  # disk.
  target_compile_options(orv_flags INTERFACE -gz)
  target_link_options(orv_flags INTERFACE -Wl,--compress-debug-sections=zlib)
  if(ORV_SANITIZE)
    list(JOIN ORV_SANITIZE "," _sanitizers)
    target_compile_options(orv_flags INTERFACE -fsanitize=${_sanitizers} -fno-omit-frame-pointer
                                               -fno-sanitize-recover=all)
    target_link_options(orv_flags INTERFACE -fsanitize=${_sanitizers})
  else()
    # The optimised stand-in is linked as the shipped programs are: the C++ runtime and the libraries statically
    # (Deps.cmake), each function in a section of its own that the linker drops when nothing reaches it. A process
    # then maps the code it calls and little else, so its memory measures what Windows runs; with the shared
    # libraries it would map theirs whole, most of it code that no program of ours calls. Relative relocations are
    # packed, as compact as a Windows program's: the loader reads every one at start, 24 bytes each otherwise.
    target_compile_options(orv_flags INTERFACE -ffunction-sections -fdata-sections)
    target_link_options(orv_flags INTERFACE -static-libstdc++ -static-libgcc -Wl,--gc-sections
                                            -Wl,-z,pack-relative-relocs)
  endif()
endif()
