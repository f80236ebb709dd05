# Flags for code we write; third-party headers come in as system includes and stay quiet.
add_library(varnex_flags INTERFACE)
target_compile_options(varnex_flags INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wconversion)
if(VARNEX_WERROR)
  target_compile_options(varnex_flags INTERFACE -Werror)
endif()
if(VARNEX_SANITIZE)
  target_compile_options(varnex_flags INTERFACE -fsanitize=address,undefined -fno-sanitize-recover=undefined
                                                -fno-omit-frame-pointer)
  target_link_options(varnex_flags INTERFACE -fsanitize=address,undefined)
endif()
if(VARNEX_FUZZ)
  # libFuzzer needs clang. Debian's clang 16 implements conditionally trivial special members, which
  # libstdc++ 12's <expected> needs, but still reports the older concepts level that hides <expected>;
  # raising the macro exposes it (clang 14 lacks the feature altogether).
  target_compile_options(varnex_flags INTERFACE -Wno-macro-redefined -Wno-builtin-macro-redefined
                                                -D__cpp_concepts=202002L)
  target_compile_options(varnex_flags INTERFACE -fsanitize=fuzzer-no-link,address,undefined
                                                -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(varnex_flags INTERFACE -fsanitize=address,undefined)
endif()
