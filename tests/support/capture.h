// Captures what the code under test writes to a standard stream (stdout or
// stderr) while the object lives; text() ends the capture and returns it.
#pragma once

#include <stdio.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

class StreamCapture {
public:
    explicit StreamCapture(FILE *stream) : stream_(stream), fd_(fileno(stream))
    {
        fflush(stream_);
        saved_ = dup(fd_);
        file_ = tmpfile();
        dup2(fileno(file_), fd_);
    }
    ~StreamCapture() { text(); }

    std::string text()
    {
        if (file_) {
            fflush(stream_);
            dup2(saved_, fd_);
            close(saved_);
            rewind(file_);
            char buf[4096];
            size_t n;
            while ((n = fread(buf, 1, sizeof(buf), file_)) > 0)
                text_.append(buf, n);
            fclose(file_);
            file_ = nullptr;
        }
        return text_;
    }

private:
    FILE *stream_;
    int fd_;
    int saved_ = -1;
    FILE *file_ = nullptr;
    std::string text_;
};

// What a forked child wrote to the pipe whose reading end is fd, read until
// the child closes it; then fd is closed and the child reaped, its wait
// status in *status.
inline std::string read_child(int fd, pid_t pid, int *status)
{
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0)
        got.append(buf, (size_t)n);
    close(fd);
    *status = 0;
    waitpid(pid, status, 0);
    return got;
}
