# Sources of system/linux/proc/nfs (append lines only).
