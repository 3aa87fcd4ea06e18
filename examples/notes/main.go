// A notes application for net/http/cgi: notes are markdown files in the
// directory NOTES_DIR (a directory the module may write), listed and added
// at the application's root, shown rendered at /NAME and served as they
// stand, by a file server, at /raw/NAME.md.
package main

import (
	"bytes"
	"html/template"
	"log"
	"net/http"
	"net/http/cgi"
	"os"
	"path/filepath"
	"regexp"
	"sort"
	"strings"

	"github.com/yuin/goldmark"
	"github.com/yuin/goldmark/extension"
)

const maxNote = 64 << 10

var (
	nameRE   = regexp.MustCompile(`^[a-z0-9][a-z0-9-]{0,63}$`)
	markdown = goldmark.New(goldmark.WithExtensions(extension.GFM))
	pages    = template.Must(template.New("index").Parse(`<!DOCTYPE html>
<html><head><title>Notes</title></head><body>
<h1>Notes</h1>
<ul class="notes">
{{range .Notes}}<li><a href="{{$.Base}}/{{.}}">{{.}}</a> (<a href="{{$.Base}}/raw/{{.}}.md">markdown</a>)</li>
{{else}}<li>No notes yet.</li>
{{end}}</ul>
{{if .Problem}}<p class="problem">{{.Problem}}</p>{{end}}
<form method="post" action="{{.Base}}/">
<p><label>Name <input name="name" pattern="[a-z0-9][a-z0-9-]*" maxlength="64" value="{{.Name}}"></label></p>
<p><label>Markdown<br><textarea name="text" rows="10" cols="60">{{.Text}}</textarea></label></p>
<p><button>Save</button></p>
</form>
</body></html>
`))
	notePage = template.Must(template.New("note").Parse(`<!DOCTYPE html>
<html><head><title>{{.Name}}</title></head><body>
<p><a href="{{.Base}}/">All notes</a></p>
<article>
{{.HTML}}</article>
</body></html>
`))
)

type app struct {
	dir  string // where the notes are kept
	base string // the URL path the application answers under
}

func (a *app) names() ([]string, error) {
	entries, err := os.ReadDir(a.dir)
	if err != nil {
		return nil, err
	}
	var names []string
	for _, e := range entries {
		if name, ok := strings.CutSuffix(e.Name(), ".md"); ok && nameRE.MatchString(name) {
			names = append(names, name)
		}
	}
	sort.Strings(names)
	return names, nil
}

func (a *app) index(w http.ResponseWriter, status int, problem, name, text string) {
	names, err := a.names()
	if err != nil {
		a.fail(w, err)
		return
	}
	w.Header().Set("Content-Type", "text/html; charset=utf-8")
	w.WriteHeader(status)
	pages.Execute(w, map[string]any{"Base": a.base, "Notes": names, "Problem": problem, "Name": name, "Text": text})
}

func (a *app) save(w http.ResponseWriter, r *http.Request) {
	r.Body = http.MaxBytesReader(w, r.Body, maxNote)
	name, text := strings.TrimSpace(r.FormValue("name")), r.FormValue("text")
	switch {
	case !nameRE.MatchString(name):
		a.index(w, http.StatusBadRequest, "A name is lower-case letters, digits and dashes.", name, text)
		return
	case strings.TrimSpace(text) == "":
		a.index(w, http.StatusBadRequest, "A note needs some text.", name, text)
		return
	}
	if err := os.WriteFile(filepath.Join(a.dir, name+".md"), []byte(text), 0o644); err != nil {
		a.fail(w, err)
		return
	}
	http.Redirect(w, r, a.base+"/"+name, http.StatusSeeOther)
}

func (a *app) show(w http.ResponseWriter, name string) {
	source, err := os.ReadFile(filepath.Join(a.dir, name+".md"))
	if os.IsNotExist(err) {
		http.NotFound(w, nil)
		return
	}
	if err != nil {
		a.fail(w, err)
		return
	}
	var html bytes.Buffer
	if err := markdown.Convert(source, &html); err != nil {
		a.fail(w, err)
		return
	}
	w.Header().Set("Content-Type", "text/html; charset=utf-8")
	notePage.Execute(w, map[string]any{"Base": a.base, "Name": name, "HTML": template.HTML(html.String())})
}

// The reason goes to standard error, which the server logs.
func (a *app) fail(w http.ResponseWriter, err error) {
	log.Print(err)
	http.Error(w, "The notes are unavailable.", http.StatusInternalServerError)
}

func (a *app) ServeHTTP(w http.ResponseWriter, r *http.Request) {
	path := strings.TrimPrefix(r.URL.Path, a.base)
	switch {
	case path == "" || path == "/":
		if r.Method == http.MethodPost {
			a.save(w, r)
		} else {
			a.index(w, http.StatusOK, "", "", "")
		}
	case strings.HasPrefix(path, "/raw/"):
		w.Header().Set("Content-Type", "text/markdown; charset=utf-8")
		http.StripPrefix(a.base+"/raw", http.FileServer(http.Dir(a.dir))).ServeHTTP(w, r)
	case nameRE.MatchString(path[1:]):
		a.show(w, path[1:])
	default:
		http.NotFound(w, r)
	}
}

func main() {
	log.SetFlags(0)
	log.SetPrefix("notes: ")
	dir := os.Getenv("NOTES_DIR")
	if dir == "" {
		log.Fatal("NOTES_DIR names no directory")
	}
	if err := cgi.Serve(&app{dir: dir, base: strings.TrimSuffix(os.Getenv("SCRIPT_NAME"), "/")}); err != nil {
		log.Fatal(err)
	}
}
