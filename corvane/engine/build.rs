// Publishes the engine's generated C/C++ headers at <target>/<profile>/include
// so that the C++ build finds them without knowing cargo's hashed directories.
use std::{env, fs, path::PathBuf};

fn main() {
    let include = env::var("DEP_WASMTIME_C_API_INCLUDE").expect("wasmtime-c-api include dir");
    let out = PathBuf::from(env::var("OUT_DIR").unwrap());
    // OUT_DIR is <target>/<profile>/build/<pkg>-<hash>/out
    let profile_dir = out.ancestors().nth(3).expect("profile dir").to_path_buf();
    let link = profile_dir.join("include");
    let _ = fs::remove_file(&link);
    let _ = fs::remove_dir_all(&link);
    std::os::unix::fs::symlink(&include, &link).expect("symlink include dir");
    println!("cargo:rerun-if-changed=build.rs");
}
