namespace zelvane {}
