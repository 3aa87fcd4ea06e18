/* SQLite's file system for the guest book: the default one without its own
 * locks ("unix-none"), the database's absolute path taken as it stands, and
 * a lock that a stopped run cannot leave behind for good.
 *
 * SQLite resolves symbolic links in every component of a database's path,
 * and the directories above a preopened one are not the guest's to look at:
 * the path is used as it is given.
 *
 * The lock is a directory, DB.lock, that holds one file named by its
 * holder's random token. A run takes it by renaming a directory it made and
 * filled onto that name, which fails while the lock is held (a held lock is
 * never empty), and gives it back by removing its token, then the directory.
 * A run stopped while it holds the lock (at its time limit, for instance)
 * leaves it behind: once its token is older than the stale age, which must
 * be longer than any run may last, the lock is taken over by removing that
 * token by its name. Only one run can remove it, and never a newer holder's,
 * since each holder has a token of its own. Like SQLite's dot-file locks,
 * any lock level holds the whole database. */
#include "vfs.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "sqlite3.h"

#define ROUND8(n) (((n) + 7) & ~(size_t)7)
#define MAX_PATH 1024

typedef struct {
    sqlite3_file base;
    sqlite3_file *real; /* the unix-none file, stored after this struct */
    int level;          /* SQLite's lock level */
    int held;
    char lock[MAX_PATH];  /* DB.lock; empty for files that are not locked */
    char token[33];
} LockedFile;

static sqlite3_vfs *g_base;
static double g_stale_seconds;

static sqlite3_file *real(sqlite3_file *f)
{
    return ((LockedFile *)f)->real;
}

static void new_token(char out[33])
{
    unsigned char bytes[16];
    if (getentropy(bytes, sizeof bytes) != 0) memset(bytes, 0, sizeof bytes);
    for (int i = 0; i < 16; ++i) snprintf(out + 2 * i, 3, "%02x", bytes[i]);
}

/* SQLITE_OK when taken, SQLITE_BUSY while another run holds it. */
static int try_take(LockedFile *p)
{
    char staged[MAX_PATH + 40], owner[2 * MAX_PATH];
    new_token(p->token);
    snprintf(staged, sizeof staged, "%s.%s", p->lock, p->token);
    snprintf(owner, sizeof owner, "%s/%s", staged, p->token);
    if (mkdir(staged, 0755) != 0) return SQLITE_IOERR_LOCK;
    int fd = open(owner, O_CREAT | O_EXCL | O_WRONLY, 0644);
    if (fd < 0) {
        rmdir(staged);
        return SQLITE_IOERR_LOCK;
    }
    close(fd);
    if (rename(staged, p->lock) == 0) {
        p->held = 1;
        return SQLITE_OK;
    }
    int error = errno;
    unlink(owner);
    rmdir(staged);
    return error == ENOTEMPTY || error == EEXIST ? SQLITE_BUSY : SQLITE_IOERR_LOCK;
}

/* Removes the lock if its holder's token is older than the stale age. */
static void take_over_if_stale(LockedFile *p)
{
    DIR *dir = opendir(p->lock);
    if (!dir) return;
    char owner[2 * MAX_PATH] = "";
    for (struct dirent *e; (e = readdir(dir));) {
        if (e->d_name[0] != '.') {
            snprintf(owner, sizeof owner, "%s/%s", p->lock, e->d_name);
            break;
        }
    }
    closedir(dir);
    struct stat st;
    struct timespec now;
    if (!owner[0] || stat(owner, &st) != 0 || clock_gettime(CLOCK_REALTIME, &now) != 0) return;
    double age = (double)(now.tv_sec - st.st_mtim.tv_sec) + (now.tv_nsec - st.st_mtim.tv_nsec) / 1e9;
    if (age < g_stale_seconds) return;
    /* Whoever removes the token first has taken the lock over. */
    if (unlink(owner) != 0) return;
    fprintf(stderr, "guestbook: took over the database lock a stopped run left %.0f s ago\n", age);
    rmdir(p->lock); /* fails once a new holder has moved in: that is its lock */
}

static void give_back(LockedFile *p)
{
    char owner[2 * MAX_PATH];
    snprintf(owner, sizeof owner, "%s/%s", p->lock, p->token);
    if (unlink(owner) == 0)
        rmdir(p->lock);
    else
        fprintf(stderr, "guestbook: the database lock was taken over while this run held it\n");
    p->held = 0;
}

static int locked_lock(sqlite3_file *f, int level)
{
    LockedFile *p = (LockedFile *)f;
    if (p->lock[0] && !p->held) {
        int rc = try_take(p);
        if (rc == SQLITE_BUSY) {
            take_over_if_stale(p);
            rc = try_take(p);
        }
        if (rc != SQLITE_OK) return rc;
    }
    p->level = level;
    return SQLITE_OK;
}

static int locked_unlock(sqlite3_file *f, int level)
{
    LockedFile *p = (LockedFile *)f;
    if (level == SQLITE_LOCK_NONE && p->held) give_back(p);
    p->level = level;
    return SQLITE_OK;
}

static int locked_check_reserved(sqlite3_file *f, int *reserved)
{
    LockedFile *p = (LockedFile *)f;
    if (p->held || !p->lock[0]) {
        *reserved = p->level >= SQLITE_LOCK_RESERVED;
        return SQLITE_OK;
    }
    *reserved = 0;
    DIR *dir = opendir(p->lock);
    if (dir) {
        for (struct dirent *e; (e = readdir(dir));) {
            if (e->d_name[0] != '.') *reserved = 1;
        }
        closedir(dir);
    }
    return SQLITE_OK;
}

static int locked_close(sqlite3_file *f)
{
    LockedFile *p = (LockedFile *)f;
    if (p->held) give_back(p);
    return p->real->pMethods->xClose(p->real);
}

static int locked_read(sqlite3_file *f, void *buf, int n, sqlite3_int64 offset)
{
    return real(f)->pMethods->xRead(real(f), buf, n, offset);
}

static int locked_write(sqlite3_file *f, const void *buf, int n, sqlite3_int64 offset)
{
    return real(f)->pMethods->xWrite(real(f), buf, n, offset);
}

static int locked_truncate(sqlite3_file *f, sqlite3_int64 size)
{
    return real(f)->pMethods->xTruncate(real(f), size);
}

static int locked_sync(sqlite3_file *f, int flags)
{
    return real(f)->pMethods->xSync(real(f), flags);
}

static int locked_file_size(sqlite3_file *f, sqlite3_int64 *size)
{
    return real(f)->pMethods->xFileSize(real(f), size);
}

static int locked_file_control(sqlite3_file *f, int op, void *arg)
{
    return real(f)->pMethods->xFileControl(real(f), op, arg);
}

static int locked_sector_size(sqlite3_file *f)
{
    return real(f)->pMethods->xSectorSize(real(f));
}

static int locked_device_characteristics(sqlite3_file *f)
{
    return real(f)->pMethods->xDeviceCharacteristics(real(f));
}

/* Version 1: no shared memory (no WAL) and no memory mapping. */
static const sqlite3_io_methods locked_methods = {
    1,
    locked_close,
    locked_read,
    locked_write,
    locked_truncate,
    locked_sync,
    locked_file_size,
    locked_lock,
    locked_unlock,
    locked_check_reserved,
    locked_file_control,
    locked_sector_size,
    locked_device_characteristics,
    NULL, /* xShmMap */
    NULL, /* xShmLock */
    NULL, /* xShmBarrier */
    NULL, /* xShmUnmap */
    NULL, /* xFetch */
    NULL, /* xUnfetch */
};

static int guestbook_open(sqlite3_vfs *vfs, const char *name, sqlite3_file *file, int flags, int *out_flags)
{
    (void)vfs;
    LockedFile *p = (LockedFile *)file;
    memset(p, 0, sizeof *p);
    p->real = (sqlite3_file *)((char *)p + ROUND8(sizeof(LockedFile)));
    if ((flags & SQLITE_OPEN_MAIN_DB) && name) {
        if (strlen(name) + strlen(".lock") >= sizeof p->lock) return SQLITE_CANTOPEN;
        snprintf(p->lock, sizeof p->lock, "%s.lock", name);
    }
    int rc = g_base->xOpen(g_base, name, p->real, flags, out_flags);
    if (rc != SQLITE_OK) return rc;
    p->base.pMethods = &locked_methods;
    return SQLITE_OK;
}

static int full_pathname(sqlite3_vfs *vfs, const char *name, int size, char *out)
{
    (void)vfs;
    if (name[0] != '/' || (int)strlen(name) >= size) return SQLITE_CANTOPEN;
    strcpy(out, name);
    return SQLITE_OK;
}

int guestbook_vfs_register(double stale_seconds)
{
    static sqlite3_vfs vfs;
    g_base = sqlite3_vfs_find("unix-none");
    if (!g_base) return SQLITE_ERROR;
    g_stale_seconds = stale_seconds;
    vfs = *g_base;
    vfs.zName = "guestbook";
    vfs.szOsFile = (int)(ROUND8(sizeof(LockedFile)) + (size_t)g_base->szOsFile);
    vfs.xOpen = guestbook_open;
    vfs.xFullPathname = full_pathname;
    return sqlite3_vfs_register(&vfs, 1);
}
