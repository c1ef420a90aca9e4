# Entry points for people and CI; see README.md.
R ?= R
RSCRIPT ?= Rscript
export MAKEFLAGS += -j2
# R CMD check wants a UTF-8 locale; C.UTF-8 is on every Debian, whatever the
# machine's own locale is.
export LANG = C.UTF-8
export LC_ALL = C.UTF-8

.PHONY: setup install demo test test-cpp test-r check bench sanitize valgrind clean

setup:
	bash tools/setup.sh

install: setup
	$(R) CMD INSTALL --preclean --no-docs --no-multiarch . >build.log 2>&1 || (cat build.log; exit 1)

demo: install
	$(RSCRIPT) tools/demo.R

# Every test, C++ and R, then one summary line.
test: setup
	bash tools/run-tests.sh

check: install
	bash tools/check.sh

bench: install
	bash tools/setup.sh --bench
	bash bench/run.sh

# C++ and R tests with ASan and UBSan, from a copy of the tree under build/.
sanitize: setup
	bash tools/sanitize.sh

# The routine tests under valgrind's memcheck, from a copy under build/.
valgrind: setup
	bash tools/valgrind.sh

clean:
	rm -rf build src/*.o src/*.so voskam.Rcheck voskam_*.tar.gz build.log
