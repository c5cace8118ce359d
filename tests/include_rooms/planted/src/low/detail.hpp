// A lone declaration, which may legally be repeated when included twice.
int detail();
