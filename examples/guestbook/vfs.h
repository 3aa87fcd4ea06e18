/* The guest book's SQLite file system (see vfs.c). */
#ifndef GUESTBOOK_VFS_H
#define GUESTBOOK_VFS_H

/* Registers it as the default; a lock older than stale_seconds is taken
 * to be left by a run that was stopped. Returns an SQLite result code. */
int guestbook_vfs_register(double stale_seconds);

#endif
