# Writes OUTPUT, the definition of kGitRevision for the tree at SOURCE_DIR, when it changed.
#   cmake -DGIT=git -DSOURCE_DIR=... -DOUTPUT=.../taau_revision.cpp -P GitRevision.cmake
set(revision unknown)
if(GIT)
  execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" rev-parse --short=12 HEAD
                  OUTPUT_VARIABLE head RESULT_VARIABLE failed OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT failed AND head)
    set(revision "${head}")
    execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" status --porcelain --untracked-files=no
                    OUTPUT_VARIABLE changes RESULT_VARIABLE failed ERROR_QUIET)
    if(NOT failed AND changes)
      string(APPEND revision "-dirty")
    endif()
  endif()
endif()
file(WRITE "${OUTPUT}.tmp" "#include \"taau_version.h\"\n\nnamespace qvx::taau::build {\n\n"
                           "const char kGitRevision[] = \"${revision}\";\n\n}  // namespace qvx::taau::build\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
