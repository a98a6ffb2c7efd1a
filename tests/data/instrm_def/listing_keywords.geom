INFO Listing test                                                                    
NAME K4C-like    
GEOM   2  Eulerian_4C    
BLFR z-up  
ROT_ORDER xyz
DIST_UNITS mm  
ANGL_UNITS deg 
DATA_ORDERING unknown                       
DET_TYPE Flat ipsd 2
DIST_DET  764.000
DIM_XZP      640.000 400.000  640  256
GAPS_CA_AN    1.0000  1.6000
WAVE         1.45000
GN_CENTRE   12.50000 -3.25000
TILT_ANGLES  0.00000 0.00000 0.00000
RESOL        0.60000
UBMAT
  -0.098945498   0.004507500  -0.158891395
   0.067190498  -0.148749694  -0.046060901
  -0.100539602  -0.064236499   0.060786098
SETTING     1.0   0.0   0.0   0.0   1.0   0.0   0.0   0.0   1.0
NUM_ANG     2
NUM_DISP    1
ANG_LIMITS         Min      Max    Offset  Velocity(deg/s)
      2Theta          0.00  160.00    0.0000    1.5000
      Omega         -10.00  100.00    0.1000    2.0000
RANGE_TIME
2Theta         2
   10.0000    1.0000
   20.0000    2.5000
Omega          0
DISP_LIMITS
      Tx             -5.00    5.00    0.1000

 => No resolution surface has been provided
DET_OFF     1.5000   -2.0000    0.2500
