"""A to-do list as a WSGI application, run as a CGI program by the standard
library's CGI handler: tasks kept with sqlite3 in the database TODO_DB,
pages rendered by jinja2 from the templates beside this file."""

import os
import sqlite3
import sys
import urllib.parse
from wsgiref.handlers import CGIHandler

from jinja2 import Environment, FileSystemLoader, select_autoescape

HERE = os.path.dirname(os.path.abspath(__file__))
MAX_BODY = 64 * 1024
MAX_TITLE = 200

templates = Environment(loader=FileSystemLoader(os.path.join(HERE, "templates")),
                        autoescape=select_autoescape(["html"]))


def database():
    db = sqlite3.connect(os.environ["TODO_DB"], timeout=10)
    db.execute("CREATE TABLE IF NOT EXISTS tasks (id INTEGER PRIMARY KEY, title TEXT NOT NULL, "
               "done INTEGER NOT NULL DEFAULT 0)")
    return db


def page(start_response, status, **values):
    body = templates.get_template("index.html").render(python=sys.version.split()[0], **values).encode()
    start_response(status, [("Content-Type", "text/html; charset=utf-8"),
                            ("Content-Length", str(len(body)))])
    return [body]


def form_of(environ):
    try:
        length = int(environ.get("CONTENT_LENGTH") or 0)
    except ValueError:
        length = -1
    if not 0 <= length <= MAX_BODY:
        return None
    body = environ["wsgi.input"].read(length).decode("utf-8", "replace")
    return {k: v[0] for k, v in urllib.parse.parse_qs(body).items()}


def application(environ, start_response):
    base = environ.get("SCRIPT_NAME", "")
    method = environ["REQUEST_METHOD"]
    with database() as db:
        if method == "POST":
            form = form_of(environ)
            title = (form or {}).get("title", "").strip()
            done = (form or {}).get("done", "")
            if form is None or (not title and not done.isdigit()) or len(title) > MAX_TITLE:
                tasks = db.execute("SELECT id, title, done FROM tasks ORDER BY id").fetchall()
                return page(start_response, "400 Bad Request", base=base, tasks=tasks,
                            problem=f"Give a task of 1 to {MAX_TITLE} characters.")
            if title:
                db.execute("INSERT INTO tasks (title) VALUES (?)", (title,))
            else:
                db.execute("UPDATE tasks SET done = 1 WHERE id = ?", (int(done),))
            start_response("303 See Other", [("Location", base + "/"), ("Content-Length", "0")])
            return [b""]
        if method not in ("GET", "HEAD"):
            start_response("405 Method Not Allowed", [("Allow", "GET, HEAD, POST"), ("Content-Length", "0")])
            return [b""]
        tasks = db.execute("SELECT id, title, done FROM tasks ORDER BY id").fetchall()
        return page(start_response, "200 OK", base=base, tasks=tasks, problem=None)


if __name__ == "__main__":
    CGIHandler().run(application)
