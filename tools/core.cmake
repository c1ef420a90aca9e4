# The model core without R, for the C++ tests (tests/cpp) and benchmarks
# (bench/cpp): one list of its sources, one C++ standard (the package's,
# src/Makevars), one way to find the Armadillo headers of RcppArmadillo.
# Defines the static library target voskam_core; check_interrupt() is left
# to the program that links it.
set(CMAKE_CXX_STANDARD 17)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)

get_filename_component(VOSKAM_SRC_DEFAULT "${CMAKE_CURRENT_LIST_DIR}/../src" ABSOLUTE)
set(VOSKAM_SRC "${VOSKAM_SRC_DEFAULT}" CACHE PATH "Directory of the package's C++ sources")

# The Armadillo headers are the ones RcppArmadillo ships, so that the core
# is built against the library version the package uses.
if(NOT RCPPARMADILLO_INCLUDE_DIR)
  find_program(RSCRIPT_EXECUTABLE Rscript)
  if(RSCRIPT_EXECUTABLE)
    execute_process(
      COMMAND "${RSCRIPT_EXECUTABLE}" -e
              "cat(system.file('include', package = 'RcppArmadillo'))"
      OUTPUT_VARIABLE rcpparma_dir
      OUTPUT_STRIP_TRAILING_WHITESPACE
      ERROR_QUIET)
  endif()
  if(rcpparma_dir AND EXISTS "${rcpparma_dir}/armadillo")
    set(RCPPARMADILLO_INCLUDE_DIR "${rcpparma_dir}")
  else()
    set(RCPPARMADILLO_INCLUDE_DIR "/usr/lib/R/site-library/RcppArmadillo/include")
  endif()
endif()
if(NOT EXISTS "${RCPPARMADILLO_INCLUDE_DIR}/armadillo")
  message(FATAL_ERROR "RcppArmadillo headers not found in ${RCPPARMADILLO_INCLUDE_DIR}")
endif()
set(RCPPARMADILLO_INCLUDE_DIR "${RCPPARMADILLO_INCLUDE_DIR}" CACHE PATH
    "Include directory of RcppArmadillo (holds 'armadillo')")
message(STATUS "Armadillo headers: ${RCPPARMADILLO_INCLUDE_DIR}")

find_library(LAPACK_LIBRARY NAMES lapack REQUIRED)
find_library(BLAS_LIBRARY NAMES blas REQUIRED)

# Every source of src/ but the R entry layer and the routines (entry.cpp,
# panel_routines.cpp, mean_fit.cpp), which need R.
add_library(voskam_core STATIC
  "${VOSKAM_SRC}/panel_data.cpp"
  "${VOSKAM_SRC}/risk.cpp"
  "${VOSKAM_SRC}/expected_counts.cpp"
  "${VOSKAM_SRC}/loglik.cpp"
  "${VOSKAM_SRC}/weighted_score.cpp"
  "${VOSKAM_SRC}/newton.cpp"
  "${VOSKAM_SRC}/em_step.cpp"
  "${VOSKAM_SRC}/em_fit.cpp"
  "${VOSKAM_SRC}/profile_lambda.cpp"
  "${VOSKAM_SRC}/profile_gradient.cpp"
  "${VOSKAM_SRC}/covariance.cpp"
  "${VOSKAM_SRC}/estimating_equation.cpp"
  "${VOSKAM_SRC}/pseudo_likelihood.cpp"
  "${VOSKAM_SRC}/pseudo_fit.cpp"
  "${VOSKAM_SRC}/segments.cpp"
  "${VOSKAM_SRC}/segment_variance.cpp"
  "${VOSKAM_SRC}/covariates.cpp"
  "${VOSKAM_SRC}/shape.cpp")
target_compile_definitions(voskam_core PUBLIC VOSKAM_STANDALONE)
target_include_directories(voskam_core PUBLIC "${VOSKAM_SRC}")
target_include_directories(voskam_core SYSTEM PUBLIC "${RCPPARMADILLO_INCLUDE_DIR}")
target_link_libraries(voskam_core PUBLIC "${LAPACK_LIBRARY}" "${BLAS_LIBRARY}")
