/* Floor of the counts-reading workloads: the HDF5 library's own read of one
 * dataset from each file named, converted to 32-bit integers, every file's
 * values kept until the end (as a run that holds all its scans keeps them).
 *
 *   h5_read_floor DATASET FILE...
 */
#include <hdf5.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: h5_read_floor DATASET FILE...\n");
        return 2;
    }
    H5Eset_auto2(H5E_DEFAULT, NULL, NULL);
    const int nfiles = argc - 2;
    int32_t** kept = calloc((size_t)nfiles, sizeof *kept);
    long long values = 0, sum = 0;
    for (int i = 0; i < nfiles; ++i) {
        const char* name = argv[i + 2];
        const hid_t file = H5Fopen(name, H5F_ACC_RDONLY, H5P_DEFAULT);
        const hid_t ds = file < 0 ? -1 : H5Dopen2(file, argv[1], H5P_DEFAULT);
        const hid_t space = ds < 0 ? -1 : H5Dget_space(ds);
        const hssize_t n = space < 0 ? -1 : H5Sget_simple_extent_npoints(space);
        kept[i] = n < 0 ? NULL : malloc((size_t)n * sizeof(int32_t) + 1);
        if (!kept[i] || H5Dread(ds, H5T_NATIVE_INT32, H5S_ALL, H5S_ALL, H5P_DEFAULT, kept[i]) < 0) {
            fprintf(stderr, "h5_read_floor: cannot read %s in %s\n", argv[1], name);
            return 1;
        }
        for (hssize_t k = 0; k < n; ++k) sum += kept[i][k];
        values += n;
        H5Sclose(space);
        H5Dclose(ds);
        H5Fclose(file);
    }
    printf("%d files, %lld counts (sum %lld)\n", nfiles, values, sum);
    for (int i = 0; i < nfiles; ++i) free(kept[i]);
    free(kept);
    return 0;
}
