// A guest built by Go's wasip1 port, which ends every program with proc_exit.
// With the argument "root" it writes through os.Root instead, whose opens
// truncate (O_CREATE|O_TRUNC) under a directory opened with Go's rights.
package main

import (
	"bufio"
	"fmt"
	"os"
	"time"
)

func writeThroughRoot() {
	root, err := os.OpenRoot("/data")
	if err != nil {
		fmt.Println("open root:", err)
		os.Exit(1)
	}
	for _, text := range []string{"a longer first version\n", "second\n"} {
		if err := root.WriteFile("out.txt", []byte(text), 0o644); err != nil {
			fmt.Println("write:", err)
			os.Exit(1)
		}
	}
	data, err := root.ReadFile("out.txt")
	fmt.Printf("root: %q %v\n", data, err)
}

func main() {
	if len(os.Args) > 1 && os.Args[1] == "root" {
		writeThroughRoot()
		return
	}
	fmt.Println("args:", os.Args)
	fmt.Println("env:", os.Environ())
	line, _ := bufio.NewReader(os.Stdin).ReadString('\n')
	fmt.Printf("stdin: %q\n", line)
	data, err := os.ReadFile("/data/greeting.txt")
	fmt.Printf("file: %q %v\n", data, err)
	time.Sleep(5 * time.Millisecond)
	fmt.Println("done")
}
