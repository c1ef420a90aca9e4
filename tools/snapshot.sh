# Shared by tools/sanitize.sh and tools/valgrind.sh (sourced, not run):
# timing of the steps, and the snapshot of the tree that each builds from,
# so that instrumented objects never meet the src/*.o of normal builds.

started=$(date +%s)
mark=$started
took() { local now; now=$(date +%s); echo "   ($1: $((now - mark))s)"; mark=$now; }

# copy_tree <root> <snapshot> <who>: the working tree as it is now
# (uncommitted edits included), without git data, earlier builds and
# in-tree objects.
copy_tree() {
  tar -C "$1" -cf - --exclude=./.git --exclude=./build --exclude=./bench \
      --exclude=./voskam.Rcheck --exclude='./src/*.o' --exclude='./src/*.so' \
      --exclude='./*.tar.gz' --exclude=./build.log . | tar -C "$2" -xf - \
    || { echo "$3: could not copy the tree"; exit 1; }
}

# instrumented_makevars <file> <who> <flags>: R's compiler flags for every
# language standard, so that the package is built with `flags` whatever
# standard src/Makevars asks for.
instrumented_makevars() {
  {
    echo "# Written by tools/$2.sh."
    for v in CFLAGS CXXFLAGS CXX11FLAGS CXX14FLAGS CXX17FLAGS CXX20FLAGS; do
      echo "$v = $3"
    done
  } >"$1"
}
