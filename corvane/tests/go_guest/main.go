// A guest built by Go's wasip1 port, which ends every program with proc_exit.
package main

import (
	"bufio"
	"fmt"
	"os"
	"time"
)

func main() {
	fmt.Println("args:", os.Args)
	fmt.Println("env:", os.Environ())
	line, _ := bufio.NewReader(os.Stdin).ReadString('\n')
	fmt.Printf("stdin: %q\n", line)
	data, err := os.ReadFile("/data/greeting.txt")
	fmt.Printf("file: %q %v\n", data, err)
	time.Sleep(5 * time.Millisecond)
	fmt.Println("done")
}
